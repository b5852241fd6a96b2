/*
 * Synthesises capture audio paced by a clock. read waits until enough frames have accrued since
 * the start time, fills mono samples from the generator and widens them to every channel.
 * getCapturePosition advances the stream's counter by elapsed time rather than by frames
 * delivered. Both take their positions from elapsedFrames.
 */
#include "generated_source.h"

#include <audio_utils/channels.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace android::hardware::audio::V6_0::implementation {

template <class G>
GeneratedSource<G>::GeneratedSource(uint64_t& frames, const AudioConfig& config,
                                    const MonotonicClock& clock)
    : mFrames(frames),
      mClock(clock),
      mStartTime(clock.now()),
      mSampleRate(config.sampleRateHz),
      mChannels(static_cast<uint32_t>(util::countChannels(config.channelMask))),
      mGenerator(config.sampleRateHz) {}

template <class G>
uint64_t GeneratedSource<G>::elapsedFrames(nsecs_t now) const {
  const uint64_t elapsedMs =
      static_cast<uint64_t>(std::max<nsecs_t>(0, now - mStartTime)) / 1000000;
  // Truncates to whole milliseconds first: 15 ms at 44100 Hz give 15 * 44100 / 1000 = 661 frames.
  return elapsedMs * mSampleRate / 1000;
}

template <class G>
Result GeneratedSource<G>::getCapturePosition(uint64_t& frames, uint64_t& time) {
  const nsecs_t now = mClock.now();
  const uint64_t position = elapsedFrames(now);
  // Only the growth since the last report is added, so the shared counter keeps any value it held
  // before.
  mFrames += position - mReportedFrames;
  mReportedFrames = position;
  frames = mFrames;
  time = static_cast<uint64_t>(now);
  return Result::OK;
}

template <class G>
ssize_t GeneratedSource<G>::read(void* data, size_t bytes) {
  // A configuration without channels or rate has nothing to pace by: deliver nothing.
  if (mChannels == 0 || mSampleRate == 0) return 0;
  const size_t perChannel = bytes / mChannels;
  // Two bytes per sample: 1920 bytes over 2 channels give 960 per channel, a request of 480 frames
  // and a threshold of 240.
  const uint32_t requested = static_cast<uint32_t>(std::min<size_t>(perChannel / 2, UINT32_MAX));
  const uint32_t threshold = static_cast<uint32_t>(std::min<size_t>(perChannel / 4, INT32_MAX));

  uint32_t available;
  for (;;) {
    const nsecs_t now = mClock.now();
    available = static_cast<uint32_t>(elapsedFrames(now) - mDeliveredFrames);
    if (threshold <= available) break;
    // Sleep until the millisecond at which the shortfall will have accrued rather than spin
    // on the clock; the loop re-checks after waking.
    const uint64_t target = mDeliveredFrames + threshold;
    // Rounds up so the sleep never ends before the target: 240 frames at 48000 Hz give (240000 +
    // 47999) / 48000 = 5 ms after the start.
    const uint64_t readyMs = (target * 1000 + mSampleRate - 1) / mSampleRate;
    if (!mClock.sleepUntil(mStartTime + static_cast<nsecs_t>(readyMs) * 1000000)) {
      // Standby or exit: whatever has accrued goes out now.
      available = static_cast<uint32_t>(elapsedFrames(mClock.now()) - mDeliveredFrames);
      break;
    }
  }
  const uint32_t frames = std::min(available, requested);
  auto* samples = static_cast<int16_t*>(data);
  mGenerator.generate(samples, frames);
  if (mChannels >= 2) {
    // The generator wrote one sample per frame. These are widened in place to mChannels, which
    // fits because frames is at most perChannel / 2.
    adjust_channels(samples, 1, samples, mChannels, sizeof(int16_t), frames * sizeof(int16_t));
  }
  mDeliveredFrames += frames;
  return static_cast<ssize_t>(size_t{frames} * mChannels * sizeof(int16_t));
}

template class GeneratedSource<BusySignalGenerator>;
template class GeneratedSource<RepeatGenerator>;

}  // namespace android::hardware::audio::V6_0::implementation
