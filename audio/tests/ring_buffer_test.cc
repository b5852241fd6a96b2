/*
 * Tests RingBuffer, a fixed-capacity byte queue. produce copies in only what fits and returns that
 * count. getConsumeChunk hands out one locked, contiguous run of stored bytes, and consume
 * advances past part of it. The two wait calls block until there is room or data, or until a
 * deadline passes. The tests cover the wrap point, partial and oversized produces, time-outs on a
 * full or empty ring, a chunk from another ring, wake-ups across threads and byte order under
 * concurrent use.
 */
#include "ring_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace android::hardware::audio::V6_0::implementation::cras {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// n consecutive byte values starting at first; being uint8_t, they wrap past 255 back to 0.
std::vector<uint8_t> Bytes(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Copies the chunk's bytes so they can be compared as a vector.
std::vector<uint8_t> ChunkBytes(const RingBuffer::ContiniousLockedChunk& c) {
  return std::vector<uint8_t>(c.data(), c.data() + c.size());
}

// Capacity 16: produce 10, consume 8, produce 12 (wraps: 6 bytes to the end, 6 at the start).
TEST(RingBuffer, WrapsInTwoRunsAndHandsOutOneContiguousChunkAtATime) {
  RingBuffer ring(16);
  const auto first = Bytes(0, 10);
  EXPECT_EQ(ring.produce(first.data(), first.size()), 10u);
  {
    auto chunk = ring.getConsumeChunk();
    EXPECT_EQ(ChunkBytes(chunk), first);
    EXPECT_EQ(ring.consume(chunk, 8), 8u);
  }
  const auto second = Bytes(100, 12);
  EXPECT_EQ(ring.produce(second.data(), second.size()), 12u);

  struct Step {
    std::vector<uint8_t> chunk;
    size_t consume;
  };
  // After the wrap, bytes 8 and 9 from the first produce sit at positions 8..9, and the first six
  // of the second produce (100..105) sit at 10..15.
  std::vector<uint8_t> tail = {8, 9, 100, 101, 102, 103, 104, 105};  // positions 8..15
  // The first chunk stops at the end of storage, so it holds 8 of the 14 stored bytes and the
  // wrapped 6 come in a second chunk. The last step asks to consume 1 byte from an empty ring and
  // gets an empty chunk.
  const Step steps[] = {
      {tail, 8},
      {{106, 107, 108, 109, 110, 111}, 6},  // positions 0..5
      {{}, 1},
  };
  for (const Step& s : steps) {
    auto chunk = ring.getConsumeChunk();
    EXPECT_EQ(ChunkBytes(chunk), s.chunk);
    // consume returns at most the chunk's size. For the last step, 1 byte is asked and 0 is
    // returned.
    EXPECT_EQ(ring.consume(chunk, s.consume), s.chunk.size());
  }
}

TEST(RingBuffer, ProduceCopiesOnlyWhatFits) {
  struct Case {
    size_t held_before;
    size_t offered;
    size_t taken;
  };
  // taken is min(offered, 16 - held). For {10, 10, 6}, 6 bytes are free; for {15, 3, 1}, only 1
  // is.
  const Case cases[] = {
      {0, 0, 0}, {0, 5, 5}, {0, 16, 16}, {0, 40, 16}, {10, 10, 6}, {16, 1, 0}, {15, 3, 1},
  };
  for (const Case& c : cases) {
    RingBuffer ring(16);
    const auto fill = Bytes(0, c.held_before);
    ASSERT_EQ(ring.produce(fill.data(), fill.size()), c.held_before);
    const auto more = Bytes(200, c.offered);
    EXPECT_EQ(ring.produce(more.data(), more.size()), c.taken)
        << c.held_before << " held, " << c.offered << " offered";
    // The fill starts at position 0 and nothing has been consumed, so all held bytes lie in one
    // run and one chunk shows them all.
    auto chunk = ring.getConsumeChunk();
    std::vector<uint8_t> expect = fill;
    expect.insert(expect.end(), more.begin(), more.begin() + static_cast<long>(c.taken));
    EXPECT_EQ(ChunkBytes(chunk), expect);
  }
}

// Counts of 2 GiB and more are not read as 32-bit values (negative, or wrapped to a small
// count): they are served in part like any other request larger than the free space. Only the
// bytes that fit are read from the source.
TEST(RingBuffer, OversizedRequestsAreServedInPart) {
  struct Case {
    size_t offered;
    size_t held_before;
    size_t taken;
  };
  // For {2^31 + 5, 4, 12}, 12 of 16 bytes are free, so 12 are taken. source has only 16 bytes, so
  // each case must read no more than that.
  const Case cases[] = {
      {size_t{1} << 31, 0, 16}, {(size_t{1} << 31) + 5, 4, 12},
      {size_t{1} << 32, 0, 16}, {(size_t{1} << 32) + 3, 0, 16},
      {SIZE_MAX, 15, 1},
  };
  const auto source = Bytes(50, 16);
  for (const Case& c : cases) {
    RingBuffer ring(16);
    const auto fill = Bytes(0, c.held_before);
    ASSERT_EQ(ring.produce(fill.data(), fill.size()), c.held_before);
    EXPECT_EQ(ring.produce(source.data(), c.offered), c.taken) << c.offered;
    auto chunk = ring.getConsumeChunk();
    std::vector<uint8_t> expect = fill;
    expect.insert(expect.end(), source.begin(), source.begin() + static_cast<long>(c.taken));
    EXPECT_EQ(ChunkBytes(chunk), expect) << c.offered;
  }
}

TEST(RingBuffer, FullRingTakesNothingAndTheProducerWaitTimesOut) {
  RingBuffer ring(16);
  const auto data = Bytes(0, 16);
  ASSERT_EQ(ring.produce(data.data(), data.size()), 16u);
  const uint8_t extra = 0xff;
  EXPECT_EQ(ring.produce(&extra, 1), 0u);
  const auto start = Clock::now();
  EXPECT_FALSE(ring.waitForProduceAvailable(start + milliseconds(20)));
  EXPECT_GE(Clock::now() - start, milliseconds(20));
  auto chunk = ring.getConsumeChunk();
  EXPECT_EQ(ChunkBytes(chunk), data);
}

TEST(RingBuffer, EmptyRingConsumerWaitTimesOut) {
  RingBuffer ring(16);
  const auto start = Clock::now();
  EXPECT_FALSE(ring.waitForConsumeAvailable(start + milliseconds(20)));
  EXPECT_GE(Clock::now() - start, milliseconds(20));
  // With free space, the producer's wait returns true even though its deadline is already now.
  EXPECT_TRUE(ring.waitForProduceAvailable(Clock::now()));
  auto chunk = ring.getConsumeChunk();
  EXPECT_EQ(chunk.size(), 0u);
  EXPECT_EQ(ring.consume(chunk, 4), 0u);
}

TEST(RingBuffer, ConsumeNeedsAChunkOfThisRing) {
  RingBuffer a(16), b(16);
  const auto data = Bytes(0, 4);
  a.produce(data.data(), data.size());
  b.produce(data.data(), data.size());
  {
    auto chunk = b.getConsumeChunk();
    // The ring a keeps its 4 bytes, as the chunk taken next shows.
    EXPECT_EQ(a.consume(chunk, 4), 0u);  // another ring's lock does not guard this one
  }
  auto chunk = a.getConsumeChunk();
  EXPECT_EQ(chunk.size(), 4u);
}

TEST(RingBuffer, EachSideWakesTheOther) {
  RingBuffer ring(8);
  const auto data = Bytes(0, 8);
  ASSERT_EQ(ring.produce(data.data(), data.size()), 8u);
  // This thread frees 3 bytes of the full ring. The main thread's wait must be woken by that, not
  // by its 10 second deadline.
  std::thread consumer([&] {
    auto chunk = ring.getConsumeChunk();
    ring.consume(chunk, 3);
  });
  EXPECT_TRUE(ring.waitForProduceAvailable(Clock::now() + std::chrono::seconds(10)));
  consumer.join();

  RingBuffer empty(8);
  // One byte produced into the empty ring must wake the consumer's wait.
  std::thread producer([&] { empty.produce(data.data(), 1); });
  EXPECT_TRUE(empty.waitForConsumeAvailable(Clock::now() + std::chrono::seconds(10)));
  producer.join();
}

// Odd-sized produces and consumes from two threads keep every byte, in order.
TEST(RingBuffer, KeepsOrderAcrossThreads) {
  // The ring is far smaller than the 200000 bytes sent, so both sides keep wrapping and waiting.
  RingBuffer ring(64);
  constexpr size_t kTotal = 200000;
  std::thread producer([&] {
    uint8_t block[37];
    size_t sent = 0;
    while (sent < kTotal) {
      // Block sizes cycle through 1..37: sent 0 gives 1 byte, sent 1 gives 2, sent 3 gives 4. Each
      // byte is its stream index times 7, modulo 256, so a lost or repeated byte shows up.
      const size_t n = std::min<size_t>(1 + sent % 37, kTotal - sent);
      for (size_t i = 0; i < n; ++i) block[i] = static_cast<uint8_t>((sent + i) * 7);
      size_t done = 0;
      while (done < n) {
        // On a time-out the producer gives up. The consumer's ASSERT then fails at its own
        // deadline instead of waiting forever.
        if (!ring.waitForProduceAvailable(Clock::now() + std::chrono::seconds(10))) return;
        done += ring.produce(block + done, n - done);
      }
      sent += n;
    }
  });
  size_t received = 0;
  bool in_order = true;
  while (received < kTotal && in_order) {
    ASSERT_TRUE(ring.waitForConsumeAvailable(Clock::now() + std::chrono::seconds(10)));
    auto chunk = ring.getConsumeChunk();
    // Consumes take 1..29 bytes, out of step with the producer's block sizes, and never more than
    // the chunk holds.
    const size_t n = std::min<size_t>(chunk.size(), 1 + received % 29);
    for (size_t i = 0; i < n; ++i)
      if (chunk.data()[i] != static_cast<uint8_t>((received + i) * 7)) in_order = false;
    ASSERT_EQ(ring.consume(chunk, n), n);
    received += n;
  }
  // The producer is joined before the results are checked, also on the path where a mismatch ended
  // the loop early.
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, kTotal);
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation::cras
