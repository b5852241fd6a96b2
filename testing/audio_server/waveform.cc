/*
 * Draws WAV files into one PNG. Every file is read before anything is drawn, because the image
 * height and the longest duration depend on all of them, and that duration fixes one
 * seconds-per-column scale shared by all files. Each file gets a label band whose verdict comes
 * from Compare against the first file, then one strip per channel in which each column shows the
 * min-to-max range of the samples it covers and differing columns are shaded. A time axis with
 * ticks chosen by TickStep closes the picture.
 */
#include "waveform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "image.h"
#include "text.h"
#include "wav_file.h"

namespace audio_server {
namespace {

using kel::testing::Image;
using kel::testing::Rgba;
using kel::testing::TextRenderer;

// The image height is kTitle + kAxis plus, per file, kLabel + channels × kStripHeight + kGap; two
// stereo files give 56 + 44 + 2 × (44 + 180 + 14) = 576 pixels.
constexpr int kStripHeight = 90;
constexpr int kLeft = 90;  // channel names
constexpr int kRight = 24;
constexpr int kTitle = 56;  // two lines of explanation
constexpr int kLabel = 44;  // a file's name and what it is; its facts and verdict, below
constexpr int kGap = 14;    // below a file's strips
constexpr int kAxis = 44;   // the time axis and its unit
const Rgba kBackground{250, 250, 250};
const Rgba kStrip{255, 255, 255};
const Rgba kGrid{225, 225, 225};
const Rgba kZero{190, 190, 190};
const Rgba kText{40, 40, 40};
const Rgba kFaint{110, 110, 110};
const Rgba kSame{20, 120, 50};
const Rgba kDiffers{200, 30, 30};
// The waveform test looks for exactly this shade, so changing it here means changing it there too.
const Rgba kDiffersBack{255, 215, 215};
// Indexed by channel parity, so a third channel reuses the first channel's colour.
const Rgba kWave[] = {{30, 90, 200}, {200, 110, 20}};

// Beyond two channels they are numbered from 1: channel index 2 is named "ch 3".
std::string ChannelName(uint32_t channel, uint32_t channels) {
  if (channels == 1) return "mono";
  if (channels == 2) return channel == 0 ? "left" : "right";
  return "ch " + std::to_string(channel + 1);
}

std::string Seconds(double s, double step) {
  char text[32];
  // The decimals follow the tick step so neighbouring labels differ: with step 0.05 the tick at
  // 0.15 reads "0.15", with step 0.5 the tick at 1.5 reads "1.5", with step 2 the tick at 4 reads
  // "4".
  snprintf(text, sizeof(text), step < 0.1 ? "%.2f" : step < 1 ? "%.1f" : "%.0f", s);
  return text;
}

// The tick step for a span of this many seconds: about eight ticks.
double TickStep(double seconds) {
  // Takes the first step giving at most ten ticks: for 3.5 s, 0.25 gives 14 and 0.5 gives 7, so
  // 0.5 is used; spans above 300 s fall through to 60 s.
  for (double step : {0.01, 0.02, 0.05, 0.1, 0.2, 0.25, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0}) {
    if (seconds / step <= 10) return step;
  }
  return 60.0;
}

// Where a file differs from the reference repeated from its first frame: per channel, the
// columns of the plot with a differing sample, and the first differing frame (-1: none).
struct Difference {
  bool formatDiffers = false;
  long firstFrame = -1;
  size_t frames = 0;  // frames that differ
  // Indexed as columns[channel][plot column]; left empty when the formats differ, which tells
  // DrawWaveforms to shade nothing.
  std::vector<std::vector<bool>> columns;
};

Difference Compare(const cras_server::WavData& wav, const cras_server::WavData& reference,
                   int plotWidth, double secondsPerColumn) {
  Difference d;
  if (wav.rate != reference.rate || wav.channels != reference.channels) {
    d.formatDiffers = true;
    return d;
  }
  d.columns.assign(wav.channels, std::vector<bool>(static_cast<size_t>(plotWidth), false));
  // Indexing the reference with i % n repeats it from its start, so a file longer than the
  // reference is compared with it looped; n is never zero because DrawWaveforms rejects files
  // without frames.
  const size_t n = reference.samples.size();
  for (size_t f = 0; f < wav.frames(); ++f) {
    bool differs = false;
    for (uint32_t c = 0; c < wav.channels; ++c) {
      const size_t i = f * wav.channels + c;
      if (wav.samples[i] == reference.samples[i % n]) continue;
      differs = true;
      // A frame's column is its time over the seconds per column: a 1 s file on the default
      // 1086-column plot puts frame 24000 at 48000 Hz in column 543; the bound check keeps an
      // index rounded up to the plot's width out of the vector.
      const auto column = static_cast<size_t>(static_cast<double>(f) / wav.rate / secondsPerColumn);
      if (column < d.columns[c].size()) d.columns[c][column] = true;
    }
    if (differs) {
      if (d.firstFrame < 0) d.firstFrame = static_cast<long>(f);
      ++d.frames;
    }
  }
  return d;
}

}  // namespace

bool DrawWaveforms(const std::vector<WaveformFile>& files, const std::string& pngPath, int width) {
  std::vector<std::string> wavPaths;
  for (const WaveformFile& f : files) wavPaths.push_back(f.path);
  std::vector<cras_server::WavData> wavs(wavPaths.size());
  int height = kTitle + kAxis;
  double longest = 0;
  // A file with no channels, frames or rate is refused as unreadable, since each would break the
  // scale or the comparison below.
  for (size_t i = 0; i < wavPaths.size(); ++i) {
    if (!cras_server::ReadWav(wavPaths[i], &wavs[i]) || wavs[i].channels == 0 ||
        wavs[i].frames() == 0 || wavs[i].rate == 0) {
      fprintf(stderr, "audio_server: cannot read %s\n", wavPaths[i].c_str());
      return false;
    }
    height += kLabel + static_cast<int>(wavs[i].channels) * kStripHeight + kGap;
    longest = std::max(longest, static_cast<double>(wavs[i].frames()) / wavs[i].rate);
  }
  auto text = TextRenderer::Create(13);
  auto small = TextRenderer::Create(11);
  // An empty list is refused only here, after the loop, where longest is still 0; failing to
  // create a text renderer also returns false.
  if (wavs.empty() || !text || !small) return false;

  Image image(width, height, kBackground);
  const int plotLeft = kLeft, plotWidth = width - kLeft - kRight;
  // With the default width the plot is 1200 − 90 − 24 = 1086 columns; for a 1 s file that is about
  // 0.92 ms, or 44 frames at 48000 Hz, per column.
  const double secondsPerColumn = longest / plotWidth;
  const double step = TickStep(longest);
  // Rounds to the nearest pixel, so ticks and the end of a file land on whole columns.
  auto columnOf = [&](double seconds) {
    return plotLeft + static_cast<int>(std::lround(seconds / secondsPerColumn));
  };
  const std::string reference = std::filesystem::path(wavPaths[0]).filename();

  text->Draw(image, 12, 20,
             "Each band is a WAV file, each strip one of its channels; time runs left "
             "to right, in seconds, on one scale for all.",
             kText);
  text->Draw(image, 12, 40,
             "Every file below the first is compared with " + reference +
                 " repeated from its first frame; where it differs, the strip is "
                 "marked red.",
             kText);
  int top = kTitle;
  for (size_t i = 0; i < wavs.size(); ++i) {
    const cras_server::WavData& wav = wavs[i];
    const std::string name = std::filesystem::path(wavPaths[i]).filename();
    char facts[96];
    snprintf(facts, sizeof(facts), "%u Hz, %u channel%s, %.3f s.  ", wav.rate, wav.channels,
             wav.channels == 1 ? "" : "s", static_cast<double>(wav.frames()) / wav.rate);
    Difference difference;
    std::string verdict;
    Rgba verdictColor = kFaint;
    if (i == 0) {
      verdict = "The reference.";
    } else {
      difference = Compare(wav, wavs[0], plotWidth, secondsPerColumn);
      if (difference.formatDiffers) {
        verdict = "Not comparable: another rate or channel count than " + reference + ".";
        verdictColor = kDiffers;
      } else if (difference.firstFrame < 0) {
        // "repeated" is added when the file is longer than the reference, since its tail matched
        // the looped reference.
        verdict = "The same as " + reference +
                  (wav.frames() > wavs[0].frames() ? " repeated" : "") + ", sample for sample.";
        verdictColor = kSame;
      } else {
        char line[160];
        snprintf(line, sizeof(line), "Differs from %s in %zu frames, from %.3f s on.",
                 reference.c_str(), difference.frames,
                 static_cast<double>(difference.firstFrame) / wav.rate);
        verdict = line;
        verdictColor = kDiffers;
      }
    }
    const int first = top + 20, second = top + kLabel - 9;
    // The value Draw returns is used as the drawn text's width, placing the description right
    // after the name.
    int x = plotLeft + text->Draw(image, plotLeft, first, name, kText);
    if (!files[i].description.empty()) {
      text->Draw(image, x, first, ": " + files[i].description, kText);
    }
    x = plotLeft + small->Draw(image, plotLeft, second, facts, kFaint);
    small->Draw(image, x, second, verdict, verdictColor);
    top += kLabel;

    const size_t frames = wav.frames();
    // A file shorter than the longest stops its waveform at its own end while its strip still
    // spans the whole plot.
    const int columns =
        std::min(plotWidth, columnOf(static_cast<double>(frames) / wav.rate) - plotLeft);
    for (uint32_t c = 0; c < wav.channels; ++c, top += kStripHeight) {
      const int middle = top + kStripHeight / 2;
      small->Draw(image, 12, middle + 4, ChannelName(c, wav.channels), kFaint);
      image.FillRect(plotLeft, top, plotWidth, kStripHeight - 2, kStrip);
      for (double t = 0; t <= longest + 1e-9; t += step) {
        image.FillRect(columnOf(t), top, 1, kStripHeight - 2, kGrid);
      }
      // Only a file compared in the same format has columns; the reference and non-comparable
      // files get no shading.
      if (!difference.columns.empty()) {
        for (int x = 0; x < plotWidth; ++x) {
          if (!difference.columns[c][static_cast<size_t>(x)]) continue;
          image.FillRect(plotLeft + x, top, 1, kStripHeight - 2, kDiffersBack);
          // Besides the shade, a 4-pixel red bar near the bottom of the strip marks the column.
          image.FillRect(plotLeft + x, top + kStripHeight - 6, 1, 4, kDiffers);
        }
      }
      image.FillRect(plotLeft, middle, columns, 1, kZero);
      for (int x = 0; x < columns; ++x) {
        // The frames column x covers, at least one even when a column is narrower than a frame,
        // and never past the file's end.
        const auto first = static_cast<size_t>(x * secondsPerColumn * wav.rate);
        const size_t last = std::min(
            frames,
            std::max(first + 1, static_cast<size_t>((x + 1) * secondsPerColumn * wav.rate)));
        // Starting both at 0 makes every bar include the zero line, even over a stretch of
        // all-positive samples.
        int lo = 0, hi = 0;
        for (size_t f = first; f < last; ++f) {
          const int s = wav.samples[f * wav.channels + c];
          lo = std::min(lo, s);
          hi = std::max(hi, s);
        }
        // Full scale maps to half the strip minus 3 = 42 pixels; a sample of 16384 lands 16384 ×
        // 42 / 32768 = 21 pixels above the middle, since y grows downwards.
        const int yHi = middle - hi * (kStripHeight / 2 - 3) / 32768;
        const int yLo = middle - lo * (kStripHeight / 2 - 3) / 32768;
        image.FillRect(plotLeft + x, yHi, 1, yLo - yHi + 1, kWave[c % 2]);
      }
    }
    top += kGap;
  }
  // The time axis.
  image.FillRect(plotLeft, top, plotWidth, 1, kText);
  // The 1e-9 keeps the last tick when repeated additions of step land just above longest.
  for (double t = 0; t <= longest + 1e-9; t += step) {
    const int x = columnOf(t);
    image.FillRect(x, top, 1, 6, kText);
    const std::string label = Seconds(t, step);
    small->Draw(image, x - small->Width(label) / 2, top + 19, label, kText);
  }
  const std::string unit = "time (s)";
  text->Draw(image, plotLeft + plotWidth - text->Width(unit), top + 38, unit, kText);

  if (!kel::testing::WritePng(image, pngPath)) {
    fprintf(stderr, "audio_server: cannot write %s\n", pngPath.c_str());
    return false;
  }
  return true;
}

}  // namespace audio_server
