/*
 * Tests the format and channel conversions against values worked out by hand. The format tests
 * cover rounding, clamping, NaN, a round trip, and widening or narrowing in a shared buffer. The
 * channel tests cover in-place mono expansion, stereo reduction and expansion, rejected arguments,
 * and dropping a partial frame.
 */
#include <audio_utils/channels.h>
#include <audio_utils/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

TEST(MemcpyByAudioFormat, FloatToPcm16MapsFullRangeWithRoundingAndClamping) {
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {-1.0f, INT16_MIN},
      {1.0f, INT16_MAX},
      {2.0f, INT16_MAX},
      {-2.0f, INT16_MIN},
      {std::numeric_limits<float>::infinity(), INT16_MAX},
      {-std::numeric_limits<float>::infinity(), INT16_MIN},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {0.5f, 16384},
      {-0.5f, -16384},
      {1.4f / 32768.0f, 1},    // rounds down
      {1.6f / 32768.0f, 2},    // rounds up
      {-1.6f / 32768.0f, -2},  // symmetric for negatives
      {32766.6f / 32768.0f, 32767},
  };
  std::vector<float> in;
  for (const Case& c : cases) in.push_back(c.in);
  // 0x5555 is none of the expected results, so an output that was never written fails the test.
  std::vector<int16_t> out(in.size(), 0x5555);
  memcpy_by_audio_format(out.data(), AUDIO_FORMAT_PCM_16_BIT, in.data(), AUDIO_FORMAT_PCM_FLOAT,
                         in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], cases[i].out) << "input " << in[i];
}

// Values worked by hand: a sample is a multiple of 2^-15, so that -1.0 is INT16_MIN exactly and
// every 16-bit value has a float that converts back to it.
TEST(MemcpyByAudioFormat, FloatToPcm16InPlaceAndPcm16ToFloat) {
  std::vector<float> buf = {0.25f, -0.75f, 0.999f, -0.001f};
  memcpy_by_audio_format(buf.data(), AUDIO_FORMAT_PCM_16_BIT, buf.data(), AUDIO_FORMAT_PCM_FLOAT,
                         buf.size());
  // The narrowed results fill the first 8 bytes of the float buffer and are read back as int16_t.
  const auto* pcm = reinterpret_cast<const int16_t*>(buf.data());
  // 0.999 x 32768 = 32735.232; -0.001 x 32768 = -32.768.
  EXPECT_EQ(std::vector<int16_t>(pcm, pcm + 4), (std::vector<int16_t>{8192, -24576, 32735, -33}));

  const std::vector<int16_t> s = {INT16_MIN, -16384, -1, 0, 1, 8192, INT16_MAX};
  std::vector<float> f(s.size());
  memcpy_by_audio_format(f.data(), AUDIO_FORMAT_PCM_FLOAT, s.data(), AUDIO_FORMAT_PCM_16_BIT,
                         s.size());
  // Exact in binary floating point: 1/32768 = 2^-15, 32767/32768 = 1 - 2^-15.
  EXPECT_EQ(f,
            (std::vector<float>{-1.0f, -0.5f, -0x1p-15f, 0.0f, 0x1p-15f, 0.25f, 1.0f - 0x1p-15f}));
  std::vector<int16_t> back(s.size());
  memcpy_by_audio_format(back.data(), AUDIO_FORMAT_PCM_16_BIT, f.data(), AUDIO_FORMAT_PCM_FLOAT,
                         f.size());
  // Every value survives the round trip, INT16_MAX included, because 1 - 2^-15 scales to exactly
  // 32767.
  EXPECT_EQ(back, s);

  // Widening in place: the floats take twice the room of the samples they come from.
  std::vector<float> wide(4);
  // Divided by 32768 these are -1, 0.5, -0.25 and 2^-15.
  const int16_t narrow[] = {-32768, 16384, -8192, 1};
  // The four samples fill only the first 8 of the buffer's 16 bytes, so the conversion must work
  // back to front.
  memcpy(wide.data(), narrow, sizeof(narrow));
  memcpy_by_audio_format(wide.data(), AUDIO_FORMAT_PCM_FLOAT, wide.data(), AUDIO_FORMAT_PCM_16_BIT,
                         4);
  EXPECT_EQ(wide, (std::vector<float>{-1.0f, 0.5f, -0.25f, 0x1p-15f}));
}

TEST(AdjustChannels, MonoExpandsInPlaceToEveryChannel) {
  for (size_t channels : {1u, 2u, 3u, 4u, 8u}) {
    const size_t frames = 7;
    std::vector<int16_t> buf(frames * channels, 0);
    // Only the first `frames` slots hold the mono input, values -300 to 300 in steps of 100. The
    // rest of the buffer is room for the expansion.
    for (size_t i = 0; i < frames; ++i) buf[i] = static_cast<int16_t>(100 * i - 300);
    // The input size is frames times 2 bytes, since mono 16-bit frames are 2 bytes each.
    size_t written = adjust_channels(buf.data(), 1, buf.data(), channels, 2, frames * 2);
    EXPECT_EQ(written, frames * channels * 2) << channels;
    for (size_t f = 0; f < frames; ++f)
      for (size_t c = 0; c < channels; ++c)
        EXPECT_EQ(buf[f * channels + c], static_cast<int16_t>(100 * f - 300))
            << "channels " << channels << " frame " << f << " channel " << c;
  }
}

TEST(AdjustChannels, StereoToMonoAndToQuad) {
  std::vector<int16_t> stereo = {1, 2, 3, 4, 5, 6};
  std::vector<int16_t> mono(3);
  // 12 bytes are 3 stereo frames, and 3 mono frames of 2 bytes give 6.
  EXPECT_EQ(adjust_channels(stereo.data(), 2, mono.data(), 1, 2, 12), 6u);
  EXPECT_EQ(mono, (std::vector<int16_t>{1, 3, 5}));

  // Filling with 9 shows that the added channels are zeroed and not left as they were.
  std::vector<int16_t> quad(12, 9);
  std::copy(stereo.begin(), stereo.end(), quad.begin());
  // 3 frames of 4 channels at 2 bytes each give 24 bytes.
  EXPECT_EQ(adjust_channels(quad.data(), 2, quad.data(), 4, 2, 12), 24u);
  EXPECT_EQ(quad, (std::vector<int16_t>{1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0}));
}

TEST(AdjustChannels, RejectsInvalidArguments) {
  int16_t buf[4] = {};
  // The next four calls each break one rule: zero input channels, zero output channels, zero
  // sample size, or a null buffer.
  EXPECT_EQ(adjust_channels(buf, 0, buf, 2, 2, 4), 0u);
  EXPECT_EQ(adjust_channels(buf, 1, buf, 0, 2, 4), 0u);
  EXPECT_EQ(adjust_channels(buf, 1, buf, 2, 0, 4), 0u);
  EXPECT_EQ(adjust_channels(nullptr, 1, buf, 2, 2, 4), 0u);
  // A partial trailing frame is not converted.
  EXPECT_EQ(adjust_channels(buf, 2, buf, 4, 2, 6), 8u);
}

}  // namespace
