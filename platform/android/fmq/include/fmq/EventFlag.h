#pragma once

// A 32-bit word of event bits, shared between threads or processes, that a thread can wait on
// (a futex over the word). wake() sets bits; wait() returns and clears the bits of its mask.
// The top bit is reserved: it marks the word while a waiter sleeps in the kernel, so that a wake()
// with nobody asleep costs no system call.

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

  // Sets the bits (not the reserved top bit) and wakes the threads waiting on any of them.
  status_t wake(uint32_t bitmask);
  // Waits until a bit of bitmask is set; stores and clears those bits. timeoutNanoSeconds 0 waits
  // without limit. OK, TIMED_OUT, or -EINTR/-EAGAIN for a wake-up without any of the bits (only
  // when retry is false; with retry such wake-ups are waited out).
  status_t wait(uint32_t bitmask, uint32_t* efState, int64_t timeoutNanoSeconds = 0,
                bool retry = false);

 private:
  EventFlag(std::atomic<uint32_t>* word, void* mapping, size_t mapping_size)
      : mEfWordPtr(word), mMapping(mapping), mMappingSize(mapping_size) {}
  ~EventFlag();
  EventFlag(const EventFlag&) = delete;
  EventFlag& operator=(const EventFlag&) = delete;

  std::atomic<uint32_t>* mEfWordPtr;
  void* mMapping;
  size_t mMappingSize;
};

}  // namespace android::hardware
