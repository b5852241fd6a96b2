/*
 * The producer copies into free space in at most two runs that wrap at the capacity. The consumer
 * reads one contiguous chunk while that chunk holds the lock, then releases bytes by passing the
 * same chunk to consume. mSize counts the bytes held, and each side notifies the other's condition
 * after changing it.
 */
#include "ring_buffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace android::hardware::audio::V6_0::implementation::cras {

// A negative capacity becomes 0, and the () zero-fills the bytes.
RingBuffer::RingBuffer(int32_t capacity)
    : mBuffer(new uint8_t[std::max<int32_t>(capacity, 0)]()),
      mCapacity(std::max<int32_t>(capacity, 0)) {}

bool RingBuffer::waitForProduceAvailable(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mMutex);
  while (mSize >= mCapacity) {
    if (mProduceCondition.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
  return true;
}

size_t RingBuffer::produce(const void* data, size_t bytes) {
  std::unique_lock<std::mutex> lock(mMutex);
  // Requests beyond 2 GiB are served in part like any other oversized request, never read as
  // a negative count.
  const int32_t want = static_cast<int32_t>(std::min<size_t>(bytes, INT32_MAX));
  const int32_t n = std::min(mCapacity - mSize, want);
  // A full ring, or one of capacity 0, returns here before the modulo could divide by zero.
  if (n <= 0) {
    mConsumeCondition.notify_one();
    return 0;
  }
  const auto* src = static_cast<const uint8_t*>(data);
  int32_t left = n;
  while (left > 0) {
    // Each run ends at the consume position or at the end of memory. For example, with capacity 8,
    // produce at 6, consume at 2 and n 4, the first run fills 6 to 7 and wraps to 0, then the
    // second fills 0 to 1.
    const int32_t end = mConsumePos > mProducePos ? mConsumePos : mCapacity;
    const int32_t run = std::min(left, end - mProducePos);
    memcpy(mBuffer.get() + mProducePos, src, static_cast<size_t>(run));
    src += run;
    left -= run;
    mProducePos = (mProducePos + run) % mCapacity;
    mSize += run;
  }
  mConsumeCondition.notify_one();
  return static_cast<size_t>(n);
}

bool RingBuffer::waitForConsumeAvailable(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mMutex);
  bool available = true;
  ++mConsumersWaiting;
  while (mSize <= 0) {
    if (mConsumeCondition.wait_until(lock, deadline) == std::cv_status::timeout) {
      available = false;
      break;
    }
  }
  --mConsumersWaiting;
  return available;
}

RingBuffer::ContiniousLockedChunk RingBuffer::getConsumeChunk() {
  std::unique_lock<std::mutex> lock(mMutex);
  // When the positions are equal, the run reaches the end of memory. mSize then trims it to 0 when
  // the ring is empty.
  const int32_t run =
      mProducePos > mConsumePos ? mProducePos - mConsumePos : mCapacity - mConsumePos;
  const int32_t bytes = std::min(mSize, run);
  return ContiniousLockedChunk(std::move(lock), mBuffer.get() + mConsumePos,
                               static_cast<uint64_t>(bytes));
}

size_t RingBuffer::consume(const ContiniousLockedChunk& chunk, size_t bytes) {
  if (chunk.mLock.mutex() != &mMutex || !chunk.mLock.owns_lock()) return 0;
  const int32_t m = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(mSize), bytes));
  // The capacity check keeps a zero-capacity ring from dividing by zero.
  if (mCapacity > 0) mConsumePos = (mConsumePos + m) % mCapacity;
  mSize -= m;
  mProduceCondition.notify_one();
  return static_cast<size_t>(m);
}

}  // namespace android::hardware::audio::V6_0::implementation::cras
