// The picture of recordings marks where a file differs from the first one, and only there.

#include "waveform.h"

#include <gtest/gtest.h>
#include <kel/testing/temp_dir.h>

#include <set>
#include <string>
#include <vector>

#include "image.h"
#include "wav_file.h"

namespace audio_server {
namespace {

// The shade behind a differing column of a strip.
const kel::testing::Rgba kMarked{255, 215, 215};

std::string WriteTone(const std::string& dir, const std::string& name, size_t frames,
                      size_t silencedFrom, size_t silenced, bool leftToo) {
  std::vector<int16_t> samples(frames * 2);
  for (size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<int16_t>((f * 97) % 8000 - 4000);
    const bool quiet = f >= silencedFrom && f < silencedFrom + silenced;
    samples[2 * f] = quiet && leftToo ? 0 : v;
    samples[2 * f + 1] = quiet ? 0 : v;
  }
  const std::string path = dir + "/" + name;
  cras_server::WavWriter writer;
  EXPECT_TRUE(writer.Open(path, 48000, 2));
  EXPECT_TRUE(writer.Append(samples.data(), samples.size() * 2));
  return path;
}

// Columns and rows of the shade in the picture.
struct Marks {
  std::set<int> columns;
  std::set<int> rows;
};

Marks MarksIn(const std::string& png) {
  Marks marks;
  const auto image = kel::testing::ReadPng(png);
  EXPECT_TRUE(image.has_value());
  if (!image) return marks;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      if (image->At(x, y) != kMarked) continue;
      marks.columns.insert(x);
      marks.rows.insert(y);
    }
  }
  return marks;
}

TEST(Waveform, MarksWhereAFileDiffersFromTheFirst) {
  kel::testing::TempDir dir("kel_waveform.");
  const std::string reference = WriteTone(dir.path(), "a.wav", 48000, 0, 0, false);
  const std::string png = dir.path() + "/picture.png";

  // The same samples: nothing is marked.
  const std::string same = WriteTone(dir.path(), "same.wav", 48000, 0, 0, false);
  ASSERT_TRUE(DrawWaveforms({{reference, "reference"}, {same, ""}}, png, 1200));
  EXPECT_TRUE(MarksIn(png).columns.empty());

  // 100 frames of the right channel silenced half-way: a few columns at the middle of the time
  // axis are marked, in one strip only.
  const std::string right = WriteTone(dir.path(), "right.wav", 48000, 24000, 100, false);
  ASSERT_TRUE(DrawWaveforms({{reference, ""}, {right, ""}}, png, 1200));
  const Marks one = MarksIn(png);
  ASSERT_FALSE(one.columns.empty());
  EXPECT_LE(*one.columns.rbegin() - *one.columns.begin(), 4);
  const int middle = (*one.columns.begin() + *one.columns.rbegin()) / 2;
  EXPECT_NEAR(middle, 600, 60);  // half-way along the plot, which spans most of the width
  EXPECT_LT(*one.rows.rbegin() - *one.rows.begin(), 100);  // within one strip

  // Both channels: two strips are marked, at the same columns.
  const std::string both = WriteTone(dir.path(), "both.wav", 48000, 24000, 100, true);
  ASSERT_TRUE(DrawWaveforms({{reference, ""}, {both, ""}}, png, 1200));
  const Marks two = MarksIn(png);
  EXPECT_EQ(two.columns, one.columns);
  EXPECT_GT(*two.rows.rbegin() - *two.rows.begin(), 100);
}

}  // namespace
}  // namespace audio_server
