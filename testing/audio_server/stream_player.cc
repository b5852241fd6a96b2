/*
 * Drives a prepared stream at the pace of its period. Play hands over at most one period of bytes
 * per tick of a fixed steady-clock schedule and carries what was not taken to the next tick, then
 * polls the presentation position until the frames taken since the last refusal are reported.
 * Record asks for a period at a time and appends what arrives, until the requested frames are in
 * or the deadline passes. Both pace themselves with SleepUntil, so the ticks stay a whole number
 * of periods from their start.
 */
#include "stream_player.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

namespace audio_server {
namespace {

using Clock = std::chrono::steady_clock;

// A stream that takes nothing for this long is given up on.
constexpr auto kStallTimeout = std::chrono::seconds(5);

}  // namespace

void SleepUntil(Clock::time_point deadline) {
  // steady_clock is the monotonic clock on Linux.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  // Splits the nanosecond count into whole seconds and the rest, e.g. 5,250,000,000 ns gives
  // tv_sec 5 and tv_nsec 250,000,000.
  timespec ts{.tv_sec = static_cast<time_t>(ns.count() / 1000000000),
              .tv_nsec = static_cast<long>(ns.count() % 1000000000)};
  // With an absolute deadline, a sleep cut short by a signal (EINTR) can be restarted with the
  // same timespec without waiting longer in total; any other result ends the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

PlaybackStats Play(OutputStreamClient& out, const StreamFormat& format, const int16_t* samples,
                   size_t frames, std::chrono::milliseconds drainTimeout) {
  PlaybackStats stats;
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
  const size_t total = frames * format.frameBytes();
  // With the default format this is 1056 × 4 = 4224 bytes, the most any one write hands over.
  const size_t periodBytes = format.periodFrames * format.frameBytes();
  size_t cursor = 0;
  // Frames taken since the last refusal: a refused write means the stream is making a new
  // port, whose position counts from its own start.
  uint64_t sincePortStart = 0;
  // Each tick is the previous one plus a period, so time spent waiting for answers does not shift
  // later writes.
  auto tick = Clock::now();
  auto lastProgress = tick;
  // Refused or unanswered writes do not move lastProgress, so only writes that take bytes keep the
  // loop alive past kStallTimeout.
  while (cursor < total && Clock::now() - lastProgress < kStallTimeout) {
    const WriteReply reply = out.write(bytes + cursor, std::min(periodBytes, total - cursor));
    stats.writes++;
    if (!reply.answered) {
      stats.unanswered++;
      sincePortStart = 0;
    } else if (reply.status.retval != Result::OK) {
      stats.refused++;
      sincePortStart = 0;
    } else {
      // Clamped to what is left, so a reply claiming more than was sent cannot move cursor past
      // total.
      const size_t taken = std::min<uint64_t>(reply.status.reply.written, total - cursor);
      if (taken > 0) lastProgress = Clock::now();
      cursor += taken;
      sincePortStart += taken / format.frameBytes();
    }
    tick += format.period();
    SleepUntil(tick);
  }
  stats.frames = cursor / format.frameBytes();
  const auto deadline = Clock::now() + drainTimeout;
  while (Clock::now() < deadline) {
    const WriteReply reply = out.getPresentationPosition();
    if (reply.answered) stats.presented = reply.status.reply.presentationPosition.frames;
    // The position counts from the current port's start, so it is compared with the frames taken
    // since the last refusal, not with all frames; a missing answer keeps the last position seen.
    if (stats.presented >= sincePortStart) break;
    SleepUntil(Clock::now() + format.period());
  }
  return stats;
}

RecordStats Record(InputStreamClient& in, const StreamFormat& format, size_t frames,
                   std::vector<int16_t>* samples, std::chrono::milliseconds timeout) {
  RecordStats stats;
  const size_t periodBytes = format.periodFrames * format.frameBytes();
  std::vector<uint8_t> buffer(periodBytes);
  size_t remaining = frames * format.frameBytes();
  const auto deadline = Clock::now() + timeout;
  auto tick = Clock::now();
  while (remaining > 0 && Clock::now() < deadline) {
    // Everything that has come in by now, a period at a time.
    for (;;) {
      const size_t want = std::min(periodBytes, remaining);
      const ReadReply reply = in.read(buffer.data(), want);
      stats.reads++;
      if (!reply.answered) {
        stats.unanswered++;
        break;
      }
      if (reply.status.retval != Result::OK) {
        stats.refused++;
        break;
      }
      // Clamped to what was asked for, so a larger reported count cannot reach past the buffer.
      const size_t got = std::min<uint64_t>(reply.status.reply.read, want);
      const auto* s = reinterpret_cast<const int16_t*>(buffer.data());
      samples->insert(samples->end(), s, s + got / 2);
      remaining -= got;
      // A short read means the stream has no more for now, so the loop waits for the next tick; a
      // full read asks again at once.
      if (got < want || remaining == 0) break;
    }
    tick += format.period();
    SleepUntil(tick);
  }
  return stats;
}

}  // namespace audio_server
