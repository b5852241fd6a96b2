/*
 * Checks the busy-tone and 440 Hz repeat generators sample for sample against values recomputed
 * here in double precision, and checks their spectra with a Goertzel filter. Pull splits each run
 * into reads of awkward sizes, so a generator's position must carry over between generate calls.
 * The spectral tests call generate twice, so the second call must continue into the silent half.
 * Very low rates must give zeros.
 */
#include "signal_generators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace android::hardware::audio::V6_0::implementation {
namespace {

// Independent reference: the formula in double, stored as float, scaled to 16 bits with
// round-to-nearest and clamping.
int16_t ToPcm16(double v) {
  // Example: v = 1.0 gives 32768, clamped to INT16_MAX; v = -1.0 gives exactly INT16_MIN; v = 0.5
  // gives 16384.
  const float f = static_cast<float>(v);
  const double scaled = static_cast<double>(f) * 32768.0;
  if (scaled >= 32767.0) return INT16_MAX;
  if (scaled <= -32768.0) return INT16_MIN;
  return static_cast<int16_t>(std::lrint(scaled));
}

// Mean of the two sines, so the sum never leaves [-1, 1]; i is the index within one tone table.
int16_t BusyToneSample(uint32_t rate, size_t i) {
  const double x = static_cast<double>(i);
  return ToPcm16((std::sin(2 * M_PI * x / rate * 480) + std::sin(2 * M_PI * x / rate * 620)) * 0.5);
}

int16_t RepeatSample(uint32_t rate, size_t i) {
  return ToPcm16(std::sin(2 * M_PI * static_cast<double>(i) / rate * 440));
}

// Pulls `total` samples through reads of the given sizes, cycling through them.
template <typename G>
std::vector<int16_t> Pull(G& g, size_t total, const std::vector<size_t>& sizes) {
  // 0x7777 marks untouched samples, so a short generate fails the comparison instead of passing as
  // silence.
  std::vector<int16_t> out(total, 0x7777);
  size_t done = 0;
  for (size_t k = 0; done < total; ++k) {
    // The last read is clipped: total 10 with sizes {4} reads 4, 4, 2.
    const size_t n = std::min(sizes[k % sizes.size()], total - done);
    g.generate(out.data() + done, n);
    done += n;
  }
  return out;
}

// Energy of x at frequency f (Goertzel).
double PowerAt(const std::vector<int16_t>& x, double f, uint32_t rate) {
  // w is the target frequency in radians per sample; the returned expression is the squared
  // magnitude from the last two filter states.
  const double w = 2 * M_PI * f / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

TEST(BusySignalGenerator, TenTonesThenSilenceEveryCycleAcrossOddReads) {
  const uint32_t rate = 8000;
  BusySignalGenerator g(rate);
  ASSERT_EQ(g.cycleLength(), 8000u);
  // 400 = 8000 / 20 samples hold exactly 24 cycles of 480 Hz and 31 of 620 Hz, so the table
  // repeats without a seam.
  ASSERT_EQ(g.tone().size(), 400u);
  const size_t total = 3 * 8000 + 1234;
  // Sizes straddle both the 400-sample table wrap and the 4000-sample on/off edge.
  const auto out = Pull(g, total, {1, 7, 399, 401, 3999, 13, 4001, 800});
  for (size_t k = 0; k < total; ++k) {
    const size_t p = k % 8000;
    const int16_t expect = p < 4000 ? BusyToneSample(rate, p % 400) : 0;
    ASSERT_EQ(out[k], expect) << "sample " << k;
  }
}

TEST(BusySignalGenerator, CadenceHoldsAtRatesThatAreNotMultiplesOfTwenty) {
  // 11025 Hz: a 551-sample tone; the on half (5512 samples) ends two samples into the
  // eleventh copy.
  const uint32_t rate = 11025;
  BusySignalGenerator g(rate);
  const auto out = Pull(g, 2 * rate, {1000, 17});
  for (size_t k = 0; k < out.size(); ++k) {
    const size_t p = k % rate;
    const int16_t expect = p < rate / 2 ? BusyToneSample(rate, p % 551) : 0;
    ASSERT_EQ(out[k], expect) << "sample " << k;
  }
}

TEST(BusySignalGenerator, EnergyIsAt480And620Hz) {
  const uint32_t rate = 48000;
  BusySignalGenerator g(rate);
  std::vector<int16_t> on(rate / 2);
  g.generate(on.data(), on.size());
  const double p480 = PowerAt(on, 480, rate);
  const double p620 = PowerAt(on, 620, rate);
  EXPECT_NEAR(p480 / p620, 1.0, 0.05);
  for (double other : {300.0, 440.0, 550.0, 700.0, 1000.0, 2000.0}) {
    // A factor of 1000 in power is 30 dB below the wanted tones.
    EXPECT_LT(PowerAt(on, other, rate), p480 / 1000) << other;
  }
  std::vector<int16_t> off(rate / 2);
  g.generate(off.data(), off.size());
  for (int16_t v : off) ASSERT_EQ(v, 0);
}

TEST(RepeatGenerator, PatternLengthAndSamples) {
  struct Case {
    uint32_t rate;
    size_t length;
  };
  for (const Case& c : {Case{8000, 55}, Case{16000, 109}, Case{44100, 301}, Case{48000, 327}}) {
    RepeatGenerator g(c.rate);
    ASSERT_EQ(g.pattern().size(), c.length) << c.rate;
    // Five patterns plus three samples; the size length - 1 makes reads cross the wrap point at
    // different offsets.
    const auto out = Pull(g, 5 * c.length + 3, {1, 2, c.length - 1, 50});
    for (size_t k = 0; k < out.size(); ++k)
      ASSERT_EQ(out[k], RepeatSample(c.rate, k % c.length)) << c.rate << " sample " << k;
  }
  RepeatGenerator g(48000);
  std::vector<int16_t> out(328);
  g.generate(out.data(), out.size());
  EXPECT_EQ(out[327], out[0]);
  EXPECT_EQ(out[0], 0);
  EXPECT_GT(*std::max_element(out.begin(), out.end()), 32700);  // full scale
}

TEST(RepeatGenerator, EnergyIsAt440Hz) {
  const uint32_t rate = 44100;
  RepeatGenerator g(rate);
  std::vector<int16_t> out(rate);
  g.generate(out.data(), out.size());
  const double p440 = PowerAt(out, 440, rate);
  for (double other : {220.0, 400.0, 480.0, 620.0, 880.0, 1000.0}) {
    EXPECT_LT(PowerAt(out, other, rate), p440 / 100) << other;
  }
}

TEST(SignalGenerators, RatesTooLowForATableGiveSilence) {
  // Below 20 Hz there is no busy tone; below 74 Hz not a single sample of the 440 Hz pattern.
  for (uint32_t rate : {0u, 1u, 19u, 73u}) {
    RepeatGenerator repeat(rate);
    // Prefilled with 1, so the generator must actually write the zeros.
    std::vector<int16_t> b(100, 1);
    repeat.generate(b.data(), b.size());
    for (int16_t v : b) ASSERT_EQ(v, 0) << rate;
    if (rate >= 20) continue;
    BusySignalGenerator busy(rate);
    std::vector<int16_t> a(100, 1);
    busy.generate(a.data(), a.size());
    for (int16_t v : a) ASSERT_EQ(v, 0) << rate;
  }
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
