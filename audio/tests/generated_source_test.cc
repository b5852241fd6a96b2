#include "generated_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace android::hardware::audio::V6_0::implementation {
namespace {

// A clock that only moves when told to, or when a source sleeps on it.
class FakeClock : public MonotonicClock {
 public:
  nsecs_t now() const override { return mNow; }
  bool sleepUntil(nsecs_t deadline) const override {
    ++mSleeps;
    // Standby or exit came first. (A source that slept on regardless would spin on a clock that
    // does not move: after a hundred waits it moves on.)
    if (mEndWaits && mSleeps < 100) return false;
    if (deadline > mNow) mNow = deadline;
    return true;
  }
  void endWaits() { mEndWaits = true; }
  void advanceMs(int64_t ms) { mNow += ms * 1000000; }
  void advanceNs(int64_t ns) { mNow += ns; }
  int sleeps() const { return mSleeps; }

 private:
  mutable nsecs_t mNow = 5000000000;  // arbitrary non-zero start
  mutable int mSleeps = 0;
  bool mEndWaits = false;
};

AudioConfig Config(uint32_t rate, uint32_t mask) {
  AudioConfig c;
  c.sampleRateHz = rate;
  c.channelMask = mask;
  c.format = AudioFormat::PCM_16_BIT;
  return c;
}

std::vector<int16_t> Mono(uint32_t rate, size_t n, bool busy) {
  std::vector<int16_t> out(n);
  if (busy) {
    BusySignalGenerator g(rate);
    g.generate(out.data(), n);
  } else {
    RepeatGenerator g(rate);
    g.generate(out.data(), n);
  }
  return out;
}

TEST(GeneratedSource, FirstReadWaitsForHalfTheRequest) {
  FakeClock clock;
  uint64_t frames = 0;
  GeneratedSource<RepeatGenerator> source(frames, Config(48000, 0xC), clock);
  const nsecs_t start = clock.now();
  std::vector<int16_t> buf(3840 / 2, 0x7777);
  const ssize_t n = source.read(buf.data(), 3840);
  // 960 frames asked; returns once 480 have accrued, 10 ms after creation.
  EXPECT_EQ(n, 1920);
  EXPECT_EQ(clock.now() - start, 10000000);
  const auto expect = Mono(48000, 480, false);
  for (size_t f = 0; f < 480; ++f) {
    ASSERT_EQ(buf[2 * f], expect[f]) << f;
    ASSERT_EQ(buf[2 * f + 1], expect[f]) << f;
  }
  EXPECT_EQ(buf[960], 0x7777);  // nothing beyond what was returned
}

TEST(GeneratedSource, ReadHandsOutWhatAccruedUpToTheRequest) {
  struct Case {
    const char* what;
    int64_t advanceMs;
    size_t bytes;
    ssize_t result;
    bool sleeps;
  };
  // 8000 Hz mono: 8 frames per millisecond.
  const Case cases[] = {
      {"plenty accrued: capped at the request", 100, 400, 400, false},
      {"more than half accrued", 20, 400, 320, false},
      {"short of half: waits for it", 12, 400, 208, true},  // 96 frames; 104 at 13 ms
      {"tiny read, nothing accrued", 0, 3, 0, false},
      {"tiny read, some accrued", 1, 3, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    uint64_t frames = 0;
    GeneratedSource<RepeatGenerator> source(frames, Config(8000, 0x10), clock);
    clock.advanceMs(c.advanceMs);
    std::vector<uint8_t> buf(c.bytes + 16);
    const int before = clock.sleeps();
    const ssize_t n = source.read(buf.data(), c.bytes);
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(clock.sleeps() > before, c.sleeps);
  }
}

// A wait the clock ends early (the stream's standby or exit) ends the read with what has accrued,
// short of half the request, the signal continuing from where it stood.
TEST(GeneratedSource, AWaitEndedEarlyEndsTheReadWithWhatAccrued) {
  FakeClock clock;
  uint64_t frames = 0;
  GeneratedSource<RepeatGenerator> source(frames, Config(8000, 0x10), clock);
  clock.advanceMs(5);
  clock.endWaits();
  std::vector<int16_t> buf(200, 0x7777);
  EXPECT_EQ(source.read(buf.data(), 400), 80);  // 40 frames of the 100 it would wait for
  EXPECT_EQ(clock.sleeps(), 1);
  const auto expect = Mono(8000, 40, false);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), buf.begin()));
  EXPECT_EQ(buf[40], 0x7777);
}

TEST(GeneratedSource, SuccessiveReadsContinueTheSignalSampleExactly) {
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "busy tone" : "440 Hz");
    FakeClock clock;
    uint64_t frames = 0;
    std::unique_ptr<DevicePortSource> source;
    if (busy) {
      source =
          std::make_unique<GeneratedSource<BusySignalGenerator>>(frames, Config(8000, 0xC), clock);
    } else {
      source = std::make_unique<GeneratedSource<RepeatGenerator>>(frames, Config(8000, 0xC), clock);
    }
    std::vector<int16_t> got;
    const size_t sizes[] = {4, 1000, 3333, 52, 8000, 17, 640};
    std::vector<int16_t> buf(8000);
    size_t k = 0;
    while (got.size() < 2 * 20000) {
      const size_t bytes = sizes[k++ % std::size(sizes)];
      clock.advanceNs(3700000);  // the reader is not always on time
      const ssize_t n = source->read(buf.data(), bytes);
      ASSERT_GE(n, 0);
      ASSERT_EQ(n % 4, 0);
      got.insert(got.end(), buf.begin(), buf.begin() + n / 2);
    }
    const auto expect = Mono(8000, got.size() / 2, busy);
    for (size_t f = 0; f < expect.size(); ++f) {
      ASSERT_EQ(got[2 * f], expect[f]) << f;
      ASSERT_EQ(got[2 * f + 1], expect[f]) << f;
    }
  }
}

TEST(GeneratedSource, CapturePositionFollowsTheClockAndContinuesTheStreamCounter) {
  FakeClock clock;
  uint64_t counter = 0;
  auto source =
      std::make_unique<GeneratedSource<BusySignalGenerator>>(counter, Config(48000, 0xC), clock);
  uint64_t frames = 0, time = 0;
  EXPECT_EQ(source->getCapturePosition(frames, time), Result::OK);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(time, static_cast<uint64_t>(clock.now()));
  clock.advanceNs(1000000000 + 999999);  // millisecond resolution
  EXPECT_EQ(source->getCapturePosition(frames, time), Result::OK);
  EXPECT_EQ(frames, 48000u);
  EXPECT_EQ(counter, 48000u);
  EXPECT_EQ(time, static_cast<uint64_t>(clock.now()));
  clock.advanceMs(1);
  EXPECT_EQ(source->getCapturePosition(frames, time), Result::OK);
  EXPECT_EQ(frames, 48048u);
  // Reads do not move the position; a new source after standby continues from the counter.
  std::vector<int16_t> buf(1920);
  source->read(buf.data(), 3840);
  source.reset();
  clock.advanceMs(500);
  source =
      std::make_unique<GeneratedSource<BusySignalGenerator>>(counter, Config(48000, 0xC), clock);
  clock.advanceMs(250);
  EXPECT_EQ(source->getCapturePosition(frames, time), Result::OK);
  EXPECT_EQ(frames, 48048u + 12000u);
}

TEST(GeneratedSource, WithoutChannelsOrRateNothingIsDelivered) {
  FakeClock clock;
  uint64_t frames = 0;
  GeneratedSource<RepeatGenerator> noChannels(frames, Config(48000, 0), clock);
  GeneratedSource<RepeatGenerator> noRate(frames, Config(0, 0xC), clock);
  int16_t buf[64];
  EXPECT_EQ(noChannels.read(buf, sizeof(buf)), 0);
  EXPECT_EQ(noRate.read(buf, sizeof(buf)), 0);
}

// On the real clock: a 48 kHz stereo read right after creation returns once 10 ms have passed
// with at least 480 frames, both channels alike. (How soon after those 10 ms it returns is
// audio_timing_bench's figure: a loaded machine decides it here.)
TEST(GeneratedSource, RealClockStereoRead) {
  uint64_t frames = 0;
  const auto start = std::chrono::steady_clock::now();
  GeneratedSource<RepeatGenerator> source(frames, Config(48000, 0xC));
  std::vector<int16_t> buf(1920);
  const ssize_t n = source.read(buf.data(), 3840);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(10));
  ASSERT_GE(n, 1920);
  ASSERT_LE(n, 3840);
  for (ssize_t f = 0; f < n / 4; ++f) ASSERT_EQ(buf[2 * f], buf[2 * f + 1]) << f;
  const auto expect = Mono(48000, static_cast<size_t>(n / 4), false);
  for (ssize_t f = 0; f < n / 4; ++f) ASSERT_EQ(buf[2 * f], expect[f]) << f;
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
