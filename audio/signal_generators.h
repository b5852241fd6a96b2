#pragma once

// Mono 16-bit signal generators behind the synthesised capture sources: both copy from a table
// computed once, so generating allocates nothing.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace android::hardware::audio::V6_0::implementation {

// Busy tone: 480 Hz + 620 Hz, half a second on, half a second off.
class BusySignalGenerator {
 public:
  explicit BusySignalGenerator(uint32_t sampleRate);
  // Writes exactly `frames` mono samples and advances.
  void generate(int16_t* out, size_t frames);

  uint32_t cycleLength() const { return mCycleLength; }
  const std::vector<int16_t>& tone() const { return mTone; }

 private:
  uint32_t mCycleLength;
  std::vector<int16_t> mTone;  // 50 ms of the dual tone
  size_t mPosition = 0;
};

// A continuous 440 Hz sine from a pattern of about three periods.
class RepeatGenerator {
 public:
  explicit RepeatGenerator(uint32_t sampleRate);
  void generate(int16_t* out, size_t frames);

  const std::vector<int16_t>& pattern() const { return mPattern; }

 private:
  std::vector<int16_t> mPattern;
  size_t mPosition = 0;
};

}  // namespace android::hardware::audio::V6_0::implementation
