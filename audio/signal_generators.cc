#include "signal_generators.h"

#include <audio_utils/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace android::hardware::audio::V6_0::implementation {
namespace {

// Computed in double precision, stored as float, then converted the way the platform converts
// float audio to 16 bits.
template <typename F>
std::vector<int16_t> MakeTable(size_t length, F sample) {
  std::vector<float> values(length);
  for (size_t i = 0; i < length; ++i) values[i] = static_cast<float>(sample(i));
  std::vector<int16_t> table(length);
  if (length > 0) {
    memcpy_by_audio_format(table.data(), AUDIO_FORMAT_PCM_16_BIT, values.data(),
                           AUDIO_FORMAT_PCM_FLOAT, length);
  }
  return table;
}

}  // namespace

BusySignalGenerator::BusySignalGenerator(uint32_t sampleRate) : mCycleLength(sampleRate) {
  const double rate = sampleRate;
  mTone = MakeTable(sampleRate / 20, [rate](size_t i) {
    const double x = static_cast<double>(i);
    return (std::sin(2 * M_PI * x / rate * 480) + std::sin(2 * M_PI * x / rate * 620)) * 0.5;
  });
}

void BusySignalGenerator::generate(int16_t* out, size_t frames) {
  if (mCycleLength < 2) {
    // No cycle to speak of (a rate below 2 Hz): silence rather than a division by zero.
    std::fill(out, out + frames, 0);
    return;
  }
  const size_t half = mCycleLength / 2;
  const size_t toneLength = mTone.size();
  while (frames > 0) {
    size_t n;
    if (mPosition < half) {
      if (toneLength == 0) {
        // Rates below 20 Hz have no tone table: the on half is silent too.
        n = std::min(half - mPosition, frames);
        std::fill(out, out + n, 0);
      } else {
        const size_t at = mPosition % toneLength;
        n = std::min({toneLength - at, half - mPosition, frames});
        std::copy_n(mTone.data() + at, n, out);
      }
    } else {
      n = std::min(mCycleLength - mPosition, frames);
      std::fill(out, out + n, 0);
    }
    out += n;
    frames -= n;
    mPosition = (mPosition + n) % mCycleLength;
  }
}

RepeatGenerator::RepeatGenerator(uint32_t sampleRate) {
  const double rate = sampleRate;
  const size_t length = static_cast<size_t>(rate * 3 / 440 + 0.5);
  mPattern = MakeTable(length, [rate](size_t i) {
    return std::sin(2 * M_PI * static_cast<double>(i) / rate * 440);
  });
}

void RepeatGenerator::generate(int16_t* out, size_t frames) {
  const size_t length = mPattern.size();
  if (length == 0) {
    // Rates too low for a single 440 Hz period give silence.
    std::fill(out, out + frames, 0);
    return;
  }
  while (frames > 0) {
    const size_t n = std::min(length - mPosition, frames);
    std::copy_n(mPattern.data() + mPosition, n, out);
    out += n;
    frames -= n;
    mPosition = (mPosition + n) % length;
  }
}

}  // namespace android::hardware::audio::V6_0::implementation
