#pragma once

// The fast message queue: a ring of T in shared memory (memfd) with 64-bit read and write
// counters, and optionally an event-flag word (with its wake sequences, EventFlag.h), that a
// reader and a writer in different threads or processes use without locks. getDesc() describes the
// memory so that the other side can map the same queue. Only the synchronized flavour (one reader,
// one writer) is provided.

#include <fmq/EventFlag.h>
#include <hidl/MQDescriptor.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

namespace android::hardware {

namespace details {

// Where the regions live in the queue's memory.
constexpr uint32_t kReadCounterOffset = 0;
constexpr uint32_t kWriteCounterOffset = 64;  // its own cache line
constexpr uint32_t kEventFlagWordOffset = 128;
// The flag word's wake sequences (EventFlag.h), a cache line each: the two sides count their
// wakes there without taking each other's lines.
constexpr uint32_t kWakeSequenceOffset = 256;
constexpr uint32_t kRingOffset =
    kWakeSequenceOffset + EventFlag::kSequencedBits * EventFlag::kSequenceStride;

// The queues mapped in this process whose event-flag word has wake sequences, so that an event
// flag made over such a word (by address) finds them.
void registerWakeSequences(const std::atomic<uint32_t>* word, std::atomic<uint32_t>* sequences);
void unregisterWakeSequences(const std::atomic<uint32_t>* word);
std::atomic<uint32_t>* findWakeSequences(const std::atomic<uint32_t>* word);

// The memory of a queue: creates (fd -1) or maps (fd of a descriptor) a shared region.
struct QueueMemory {
  void* base = nullptr;
  size_t size = 0;
};
// A new memfd of size bytes, mapped; returns the fd or -1.
int createQueueMemory(size_t size, QueueMemory* memory);
// Maps size bytes of fd; false on failure.
bool mapQueueMemory(int fd, size_t size, QueueMemory* memory);
void unmapQueueMemory(QueueMemory* memory);
// Bytes in the memory of fd; 0 when that cannot be told.
size_t memorySize(int fd);
int64_t monotonicNanos();

}  // namespace details

template <typename T, MQFlavor flavor>
class MessageQueue {
  static_assert(flavor == kSynchronizedReadWrite, "only the synchronized flavour is provided");
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied as bytes");
  static_assert(alignof(T) <= details::kRingOffset);

 public:
  typedef MQDescriptor<T, flavor> Descriptor;

  // A new queue of numElementsInQueue elements, with its event-flag word if asked for. Check
  // isValid(): allocation failures leave an invalid queue.
  explicit MessageQueue(size_t numElementsInQueue, bool configureEventFlagWord = false);
  // Maps the queue a descriptor describes. resetPointers empties it (both counters to 0).
  explicit MessageQueue(const Descriptor& desc, bool resetPointers = true);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  bool isValid() const { return mReadPtr != nullptr; }
  size_t getQuantumSize() const { return sizeof(T); }
  size_t getQuantumCount() const { return mCapacity; }
  size_t availableToWrite() const;
  size_t availableToRead() const;

  // Whole batches only: false (and nothing written or read) unless all count elements fit.
  bool write(const T* data) { return write(data, 1); }
  bool read(T* data) { return read(data, 1); }
  bool write(const T* data, size_t count);
  bool read(T* data, size_t count);

  // Waits (timeOutNanos, 0 for ever) on readNotification until the batch fits, writes it, then
  // wakes writeNotification. Uses the queue's own event flag unless evFlag is given. A batch larger
  // than the queue fails at once.
  bool writeBlocking(const T* data, size_t count, uint32_t readNotification,
                     uint32_t writeNotification, int64_t timeOutNanos = 0,
                     EventFlag* evFlag = nullptr);
  // Waits on writeNotification until count elements are there, reads them, then wakes
  // readNotification.
  bool readBlocking(T* data, size_t count, uint32_t readNotification, uint32_t writeNotification,
                    int64_t timeOutNanos = 0, EventFlag* evFlag = nullptr);
  // With the queue's own flag and the bits kNotEmpty (written) and kNotFull (read).
  bool writeBlocking(const T* data, size_t count, int64_t timeOutNanos = 0) {
    return writeBlocking(data, count, kNotFull, kNotEmpty, timeOutNanos);
  }
  bool readBlocking(T* data, size_t count, int64_t timeOutNanos = 0) {
    return readBlocking(data, count, kNotFull, kNotEmpty, timeOutNanos);
  }

  const Descriptor* getDesc() const { return &mDesc; }
  std::atomic<uint32_t>* getEventFlagWord() const { return mEfWord; }

  static constexpr uint32_t kNotEmpty = 1 << 0;
  static constexpr uint32_t kNotFull = 1 << 1;

 private:
  void mapRegions();
  // A counter pair further apart than the capacity (a peer reset the queue) is never trusted.
  bool hasRoom(uint64_t w, uint64_t r, size_t count) const {
    return w - r <= mCapacity && mCapacity - static_cast<size_t>(w - r) >= count;
  }
  bool hasData(uint64_t w, uint64_t r, size_t count) const {
    return w - r <= mCapacity && static_cast<size_t>(w - r) >= count;
  }
  // A few records go element by element, which the compiler turns into plain moves; a string
  // copy's start-up would cost more than the copy.
  // With the sanitizers GCC loses the count of a one-record read or write into a single object
  // and warns about copies past it that never happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  static void copyElements(void* to, const void* from, size_t count) {
    if (count * sizeof(T) > 256) {
      memcpy(to, from, count * sizeof(T));
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      memcpy(static_cast<uint8_t*>(to) + i * sizeof(T),
             static_cast<const uint8_t*>(from) + i * sizeof(T), sizeof(T));
    }
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  bool waitFor(EventFlag* flag, uint32_t bits, int64_t deadline) const;
  // Watches the other side's counter for a few microseconds before the blocking calls take part
  // in the event-flag handshake: a side that is just behind catches up in that time, and leaving
  // the flag's bits alone then leaves the other side's wake() with nothing to write. The looks
  // grow further apart, so that a waiting side takes the counter's cache line away from the side
  // that moves it less often.
  template <typename Ready>
  static bool pollCounter(const std::atomic<uint64_t>* counter, Ready ready) {
    for (int pauses = 1; pauses <= 64; pauses *= 2) {
      for (int round = 0; round < 4; ++round) {
        if (ready(counter->load(std::memory_order_acquire))) return true;
        for (int i = 0; i < pauses; ++i) __builtin_ia32_pause();
      }
    }
    return ready(counter->load(std::memory_order_acquire));
  }

  Descriptor mDesc;
  details::QueueMemory mMemory;
  size_t mCapacity = 0;
  std::atomic<uint64_t>* mReadPtr = nullptr;
  std::atomic<uint64_t>* mWritePtr = nullptr;
  std::atomic<uint32_t>* mEfWord = nullptr;
  uint8_t* mRing = nullptr;
  EventFlag* mEventFlag = nullptr;
  bool mSequencesRegistered = false;
  // The other side's counter as last read: the writer's view of the read counter and the
  // reader's view of the write counter, each touched by its own side only. When both sides use
  // one queue object, each has its own cache line, apart from the fields both only read.
  alignas(64) uint64_t mReadSeen = 0;
  alignas(64) uint64_t mWriteSeen = 0;  // the object's size rounds up to the end of this line
};

template <typename T, MQFlavor flavor>
MessageQueue<T, flavor>::MessageQueue(size_t numElementsInQueue, bool configureEventFlagWord) {
  if (numElementsInQueue == 0 ||
      numElementsInQueue > (SIZE_MAX - details::kRingOffset) / sizeof(T)) {
    return;
  }
  const size_t ringBytes = numElementsInQueue * sizeof(T);
  const size_t total = details::kRingOffset + ringBytes;
  int fd = details::createQueueMemory(total, &mMemory);
  if (fd < 0) return;
  native_handle_t* handle = native_handle_create(1, 0);
  if (handle == nullptr) {
    close(fd);
    details::unmapQueueMemory(&mMemory);
    return;
  }
  handle->data[0] = fd;
  std::vector<GrantorDescriptor> grantors = {
      {0, 0, details::kReadCounterOffset, sizeof(uint64_t)},
      {0, 0, details::kWriteCounterOffset, sizeof(uint64_t)},
      {0, 0, details::kRingOffset, ringBytes},
  };
  if (configureEventFlagWord) {
    grantors.push_back({0, 0, details::kEventFlagWordOffset, sizeof(uint32_t)});
  }
  mDesc = Descriptor(grantors, handle, ringBytes);
  mapRegions();
}

template <typename T, MQFlavor flavor>
MessageQueue<T, flavor>::MessageQueue(const Descriptor& desc, bool resetPointers) : mDesc(desc) {
  const native_handle_t* handle = mDesc.handle();
  if (handle == nullptr || handle->numFds < 1 || mDesc.countGrantors() < 3 ||
      mDesc.getQuantum() != sizeof(T) || mDesc.getSize() % sizeof(T) != 0) {
    return;
  }
  // The descriptor comes from the other side: every region must lie inside the memory as it
  // really is, or a write would run past the mapping (or past the end of the file, SIGBUS).
  const size_t available = details::memorySize(handle->data[0]);
  size_t end = 0;
  for (const GrantorDescriptor& g : mDesc.grantors()) {
    if (g.fdIndex != 0 || g.offset > available || g.extent > available - g.offset) return;
    end = std::max<size_t>(end, g.offset + g.extent);
  }
  if (end == 0 || !details::mapQueueMemory(handle->data[0], end, &mMemory)) return;
  mapRegions();
  if (isValid() && resetPointers) {
    mReadPtr->store(0, std::memory_order_release);
    mWritePtr->store(0, std::memory_order_release);
  }
}

template <typename T, MQFlavor flavor>
void MessageQueue<T, flavor>::mapRegions() {
  auto* base = static_cast<uint8_t*>(mMemory.base);
  const auto& g = mDesc.grantors();
  using D = Descriptor;
  // The grantors must lie inside the mapping and be aligned for their types.
  for (const GrantorDescriptor& grantor : g) {
    if (grantor.offset > mMemory.size || grantor.extent > mMemory.size - grantor.offset) return;
  }
  if (g[D::READPTRPOS].offset % 8 || g[D::WRITEPTRPOS].offset % 8 ||
      g[D::DATAPTRPOS].offset % alignof(T) || g[D::READPTRPOS].extent < sizeof(uint64_t) ||
      g[D::WRITEPTRPOS].extent < sizeof(uint64_t)) {
    return;
  }
  mCapacity = g[D::DATAPTRPOS].extent / sizeof(T);
  if (mCapacity == 0) return;
  mRing = base + g[D::DATAPTRPOS].offset;
  if (g.size() > D::EVFLAGWORDPOS) {
    if (g[D::EVFLAGWORDPOS].offset % 4 || g[D::EVFLAGWORDPOS].extent < sizeof(uint32_t)) return;
    mEfWord = reinterpret_cast<std::atomic<uint32_t>*>(base + g[D::EVFLAGWORDPOS].offset);
    // Laid out by this queue's own constructor (here or in the process that made it).
    if (g[D::EVFLAGWORDPOS].offset == details::kEventFlagWordOffset &&
        g[D::DATAPTRPOS].offset >= details::kRingOffset && mMemory.size >= details::kRingOffset) {
      details::registerWakeSequences(
          mEfWord, reinterpret_cast<std::atomic<uint32_t>*>(base + details::kWakeSequenceOffset));
      mSequencesRegistered = true;
    }
    if (EventFlag::createEventFlag(mEfWord, &mEventFlag) != OK) return;
  }
  mWritePtr = reinterpret_cast<std::atomic<uint64_t>*>(base + g[D::WRITEPTRPOS].offset);
  mReadPtr = reinterpret_cast<std::atomic<uint64_t>*>(base + g[D::READPTRPOS].offset);
}

template <typename T, MQFlavor flavor>
MessageQueue<T, flavor>::~MessageQueue() {
  if (mEventFlag != nullptr) EventFlag::deleteEventFlag(&mEventFlag);
  if (mSequencesRegistered) details::unregisterWakeSequences(mEfWord);
  details::unmapQueueMemory(&mMemory);
}

template <typename T, MQFlavor flavor>
size_t MessageQueue<T, flavor>::availableToRead() const {
  if (!isValid()) return 0;
  return static_cast<size_t>(mWritePtr->load(std::memory_order_acquire) -
                             mReadPtr->load(std::memory_order_acquire));
}

template <typename T, MQFlavor flavor>
size_t MessageQueue<T, flavor>::availableToWrite() const {
  if (!isValid()) return 0;
  return mCapacity - availableToRead();
}

template <typename T, MQFlavor flavor>
bool MessageQueue<T, flavor>::write(const T* data, size_t count) {
  if (!isValid() || count > mCapacity) return false;
  if (count == 0) return true;  // an empty batch may come without a buffer
  // Only this side moves the write counter; the reader's counter tells how much room there is.
  const uint64_t w = mWritePtr->load(std::memory_order_relaxed);
  // The reader's counter is read again only when the last value seen does not leave room, which
  // keeps its cache line from bouncing between the two sides on every batch.
  if (!hasRoom(w, mReadSeen, count)) {
    mReadSeen = mReadPtr->load(std::memory_order_acquire);
    if (!hasRoom(w, mReadSeen, count)) return false;
  }
  const size_t start = static_cast<size_t>(w % mCapacity);
  const size_t first = std::min(count, mCapacity - start);
  copyElements(mRing + start * sizeof(T), data, first);
  copyElements(mRing, data + first, count - first);
  // Release only: the wake() that follows sees to it that a waiter does not miss it.
  mWritePtr->store(w + count, std::memory_order_release);
  return true;
}

template <typename T, MQFlavor flavor>
bool MessageQueue<T, flavor>::read(T* data, size_t count) {
  if (!isValid() || count > mCapacity) return false;
  if (count == 0) return true;
  const uint64_t r = mReadPtr->load(std::memory_order_relaxed);
  if (!hasData(mWriteSeen, r, count)) {
    mWriteSeen = mWritePtr->load(std::memory_order_acquire);
    if (!hasData(mWriteSeen, r, count)) return false;
  }
  const size_t start = static_cast<size_t>(r % mCapacity);
  const size_t first = std::min(count, mCapacity - start);
  copyElements(data, mRing + start * sizeof(T), first);
  copyElements(data + first, mRing, count - first);
  mReadPtr->store(r + count, std::memory_order_release);
  return true;
}

template <typename T, MQFlavor flavor>
bool MessageQueue<T, flavor>::waitFor(EventFlag* flag, uint32_t bits, int64_t deadline) const {
  int64_t timeout = 0;
  if (deadline != 0) {
    timeout = deadline - details::monotonicNanos();
    if (timeout <= 0) return false;
  }
  uint32_t state = 0;
  status_t status = flag->wait(bits, &state, timeout, true);
  return status == OK || status == -EINTR || status == -EAGAIN;
}

template <typename T, MQFlavor flavor>
bool MessageQueue<T, flavor>::writeBlocking(const T* data, size_t count, uint32_t readNotification,
                                            uint32_t writeNotification, int64_t timeOutNanos,
                                            EventFlag* evFlag) {
  if (evFlag == nullptr) evFlag = mEventFlag;
  if (!isValid() || evFlag == nullptr || count > mCapacity || timeOutNanos < 0) return false;
  const int64_t deadline = timeOutNanos > 0 ? details::monotonicNanos() + timeOutNanos : 0;
  while (!write(data, count)) {
    if (readNotification == 0) return false;
    const uint64_t w = mWritePtr->load(std::memory_order_relaxed);
    if (pollCounter(mReadPtr, [&](uint64_t r) { return hasRoom(w, r, count); })) continue;
    if (!waitFor(evFlag, readNotification, deadline)) return false;
  }
  if (writeNotification != 0) evFlag->wake(writeNotification);
  return true;
}

template <typename T, MQFlavor flavor>
bool MessageQueue<T, flavor>::readBlocking(T* data, size_t count, uint32_t readNotification,
                                           uint32_t writeNotification, int64_t timeOutNanos,
                                           EventFlag* evFlag) {
  if (evFlag == nullptr) evFlag = mEventFlag;
  if (!isValid() || evFlag == nullptr || count > mCapacity || timeOutNanos < 0) return false;
  const int64_t deadline = timeOutNanos > 0 ? details::monotonicNanos() + timeOutNanos : 0;
  while (!read(data, count)) {
    if (writeNotification == 0) return false;
    const uint64_t r = mReadPtr->load(std::memory_order_relaxed);
    if (pollCounter(mWritePtr, [&](uint64_t w) { return hasData(w, r, count); })) {
      // Caught up with a writer in full flow: give it a couple of microseconds to get ahead, so
      // that the two do not meet (and trade the counter's cache line) on every batch.
      const size_t wanted = std::max(count, std::min(mCapacity / 2, count * 16));
      for (int i = 0; i < 8; ++i) {
        if (hasData(mWritePtr->load(std::memory_order_acquire), r, wanted)) break;
        for (int j = 0; j < 16; ++j) __builtin_ia32_pause();
      }
      continue;
    }
    if (!waitFor(evFlag, writeNotification, deadline)) return false;
  }
  if (readNotification != 0) evFlag->wake(readNotification);
  return true;
}

}  // namespace android::hardware
