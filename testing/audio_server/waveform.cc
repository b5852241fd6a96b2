#include "waveform.h"

#include <algorithm>
#include <cstdio>

#include "image.h"
#include "wav_file.h"

namespace audio_server {
namespace {

constexpr int kStripHeight = 100;
constexpr int kGap = 12;
const kel::testing::Rgba kBackground{250, 250, 250};
const kel::testing::Rgba kAxis{200, 200, 200};
const kel::testing::Rgba kWave[] = {{30, 90, 200}, {200, 80, 30}};

}  // namespace

bool DrawWaveforms(const std::vector<std::string>& wavPaths, const std::string& pngPath,
                   int width) {
  std::vector<cras_server::WavData> wavs(wavPaths.size());
  int height = kGap;
  for (size_t i = 0; i < wavPaths.size(); ++i) {
    if (!cras_server::ReadWav(wavPaths[i], &wavs[i]) || wavs[i].channels == 0 ||
        wavs[i].frames() == 0) {
      fprintf(stderr, "audio_server: cannot read %s\n", wavPaths[i].c_str());
      return false;
    }
    height += static_cast<int>(wavs[i].channels) * kStripHeight + kGap;
  }
  kel::testing::Image image(width, height, kBackground);
  int top = kGap;
  for (const cras_server::WavData& wav : wavs) {
    const size_t frames = wav.frames();
    for (uint32_t c = 0; c < wav.channels; ++c, top += kStripHeight) {
      const int middle = top + kStripHeight / 2;
      image.FillRect(0, middle, width, 1, kAxis);
      for (int x = 0; x < width; ++x) {
        const size_t first = frames * x / width;
        const size_t last = std::max(first + 1, frames * (x + 1) / width);
        int lo = 0, hi = 0;
        for (size_t f = first; f < last && f < frames; ++f) {
          const int s = wav.samples[f * wav.channels + c];
          lo = std::min(lo, s);
          hi = std::max(hi, s);
        }
        const int yHi = middle - hi * (kStripHeight / 2 - 1) / 32768;
        const int yLo = middle - lo * (kStripHeight / 2 - 1) / 32768;
        image.FillRect(x, yHi, 1, yLo - yHi + 1, kWave[c % 2]);
      }
    }
    top += kGap;
  }
  if (!kel::testing::WritePng(image, pngPath)) {
    fprintf(stderr, "audio_server: cannot write %s\n", pngPath.c_str());
    return false;
  }
  return true;
}

}  // namespace audio_server
