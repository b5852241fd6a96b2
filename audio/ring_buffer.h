#pragma once

// Single-producer, single-consumer byte ring between a stream's I/O thread and the CRAS audio
// thread. One mutex guards the counters and the bytes; each side waits on its own condition
// with an absolute steady-clock deadline.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace android::hardware::audio::V6_0::implementation::cras {

class RingBuffer {
 public:
  // The longest run of held bytes that is contiguous in memory, with the ring locked for as
  // long as the chunk lives.
  class ContiniousLockedChunk {
   public:
    const uint8_t* data() const { return mData; }
    uint64_t size() const { return mSize; }

   private:
    friend class RingBuffer;
    ContiniousLockedChunk(std::unique_lock<std::mutex> lock, const uint8_t* data, uint64_t size)
        : mLock(std::move(lock)), mData(data), mSize(size) {}

    std::unique_lock<std::mutex> mLock;
    const uint8_t* mData;
    uint64_t mSize;
  };

  explicit RingBuffer(int32_t capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // True as soon as a byte is free; false once the deadline passes first.
  bool waitForProduceAvailable(std::chrono::steady_clock::time_point deadline);
  // Copies min(free bytes, bytes) and returns that count. Never waits beyond the mutex.
  size_t produce(const void* data, size_t bytes);
  // True as soon as a byte is held; false once the deadline passes first.
  bool waitForConsumeAvailable(std::chrono::steady_clock::time_point deadline);
  ContiniousLockedChunk getConsumeChunk();
  // Releases min(held bytes, bytes). Only valid while `chunk` (of this ring) holds the lock;
  // otherwise nothing is released and 0 is returned.
  size_t consume(const ContiniousLockedChunk& chunk, size_t bytes);

  int32_t capacity() const { return mCapacity; }

  // Whether a consumer waits for bytes right now: a test places its write inside that wait.
  bool consumerWaitingForTesting() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mConsumersWaiting > 0;
  }

 private:
  std::unique_ptr<uint8_t[]> mBuffer;
  std::condition_variable mProduceCondition;
  std::condition_variable mConsumeCondition;
  mutable std::mutex mMutex;
  const int32_t mCapacity;
  int32_t mSize = 0;
  int32_t mProducePos = 0;
  int32_t mConsumePos = 0;
  int mConsumersWaiting = 0;
};

}  // namespace android::hardware::audio::V6_0::implementation::cras
