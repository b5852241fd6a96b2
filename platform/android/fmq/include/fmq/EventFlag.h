#pragma once

// A 32-bit word of event bits, shared between threads or processes, that a thread can wait on
// (a futex over the word). wake() sets bits; wait() returns and clears the bits of its mask.
// The top bit is reserved: it marks the word while a waiter sleeps in the kernel, so that a wake()
// with nobody asleep costs no system call.
//
// A wake() whose bits are already set, with nobody asleep, writes nothing to the word. Whatever
// the bits announce (a queue counter, say) must then become visible to the waiter without the
// waker paying for a full memory barrier on every call. Over the event-flag word of a fast message
// queue, where the queue's memory has room for it, the cost moves to the waiter, which only pays
// it before it sleeps: such a wake() first counts itself in a per-bit sequence next to the word,
// and a waiter about to sleep forces a barrier on every thread of the processes that use such
// flags (membarrier) and then reads the sequences. If a wake() was counted since it last looked,
// it returns with the counted bits (only those, as if they had been set) instead of sleeping, so
// that its caller looks at its condition again.
// Callers of wait() already treat its bits as a hint and look again (bits may be left over from
// earlier wakes), so that return is one they handle. Over any other word, or where the kernel
// offers no such barrier, wake() pays for the barrier itself. One waiting thread per bit. A flag
// over a queue's word is made from the queue's own mapping (getEventFlagWord()) or from its
// descriptor (fd and offset), so that it finds the sequences.

#include <stdint.h>
#include <sys/types.h>
#include <utils/Errors.h>

#include <atomic>

namespace android::hardware {

class EventFlag {
 public:
  // Over a word in memory this process already maps.
  static status_t createEventFlag(std::atomic<uint32_t>* fwAddr, EventFlag** ef);
  // Over the word at offset in the memory of fd (mapped for the life of the flag).
  static status_t createEventFlag(int fd, off_t offset, EventFlag** ef);
  // Frees *ef and sets it to null.
  static status_t deleteEventFlag(EventFlag** ef);

  static constexpr uint32_t kSleeperBit = 1u << 31;
  // Bits 0 .. kSequencedBits-1 of a queue's word have a wake sequence, kSequenceStride bytes
  // apart.
  static constexpr int kSequencedBits = 8;
  static constexpr size_t kSequenceStride = 64;

  // Sets the bits (not the reserved top bit) and wakes the threads waiting on any of them.
  status_t wake(uint32_t bitmask);
  // Waits until a bit of bitmask is set; stores and clears those bits. timeoutNanoSeconds 0 waits
  // without limit. OK, TIMED_OUT, or -EINTR/-EAGAIN for a wake-up without any of the bits (only
  // when retry is false; with retry such wake-ups are waited out).
  status_t wait(uint32_t bitmask, uint32_t* efState, int64_t timeoutNanoSeconds = 0,
                bool retry = false);

 private:
  EventFlag(std::atomic<uint32_t>* word, void* mapping, size_t mapping_size);
  ~EventFlag();
  EventFlag(const EventFlag&) = delete;
  EventFlag& operator=(const EventFlag&) = delete;

  std::atomic<uint32_t>* Sequence(int bit) const {
    return reinterpret_cast<std::atomic<uint32_t>*>(reinterpret_cast<char*>(mWakeSequences) +
                                                    bit * kSequenceStride);
  }
  // True when a wake() of these bits may leave the word alone without a barrier of its own.
  bool sequenced(uint32_t bitmask) const {
    return mWakeSequences != nullptr && (bitmask >> kSequencedBits) == 0;
  }
  // Before sleeping on bitmask: the bits of it whose wake() was counted since this flag last
  // looked (the caller must look at its condition again rather than sleep), or 0.
  uint32_t wakesCountedSinceLastLook(uint32_t bitmask);

  std::atomic<uint32_t>* mEfWordPtr;
  void* mMapping;
  size_t mMappingSize;
  // The word's wake sequences (a stride of a cache line apart), or null.
  std::atomic<uint32_t>* mWakeSequences = nullptr;
  // The sequences as this flag's waiters last saw them, after a barrier.
  std::atomic<uint32_t> mSequencesSeen[kSequencedBits] = {};
  // Set when this flag mapped a queue's memory itself and registered its sequences.
  bool mRegisteredSequences = false;
};

}  // namespace android::hardware
