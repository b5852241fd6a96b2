#pragma once

// Playing and recording through prepared streams as the audio server's threads do: one period
// handed over per period of the clock, the part a write did not take handed over again, and
// the capture read as it comes in.

#include <chrono>
#include <cstdint>
#include <vector>

#include "stream_clients.h"

namespace audio_server {

struct StreamFormat {
  uint32_t rate = 48000;
  uint32_t channels = 2;
  size_t periodFrames = 1056;
  size_t frameBytes() const { return channels * 2; }
  std::chrono::nanoseconds period() const {
    return std::chrono::nanoseconds(int64_t{1000000000} * static_cast<int64_t>(periodFrames) /
                                    rate);
  }
};

struct PlaybackStats {
  uint64_t frames = 0;      // frames the stream took
  uint64_t writes = 0;      // WRITE commands sent
  uint64_t refused = 0;     // answered with an error
  uint64_t unanswered = 0;  // no answer in time
  uint64_t presented = 0;   // last presentation position seen
};

// Plays interleaved 16-bit frames, then waits (up to drainTimeout) until the stream reports
// them presented, so that closing it drops nothing. A write the stream refused or took only in
// part is retried with what is left at the next period; a stream that takes nothing for five
// seconds is given up on.
PlaybackStats Play(OutputStreamClient& out, const StreamFormat& format, const int16_t* samples,
                   size_t frames,
                   std::chrono::milliseconds drainTimeout = std::chrono::milliseconds(2000));

struct RecordStats {
  uint64_t reads = 0;       // READ commands sent
  uint64_t refused = 0;     // answered with an error
  uint64_t unanswered = 0;  // no answer in time
};

// Records `frames` interleaved 16-bit frames into *samples (appended), reading every period
// what has come in by then. Gives up after `timeout`.
RecordStats Record(InputStreamClient& in, const StreamFormat& format, size_t frames,
                   std::vector<int16_t>* samples,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Sleeps until the monotonic clock reaches `deadline`.
void SleepUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace audio_server
