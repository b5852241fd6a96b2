// Streams end to end: the audio-server stand-in drives them through their queues and event
// flags, their threads move the audio through the CRAS bridge to the reference CRAS server (or
// from the synthesised sources), and what arrives is compared sample for sample.

#include <android/log.h>
#include <cras_client_testing.h>
#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <kel/testing/thread_count.h>
#include <log/log_testing.h>
#include <utils/Timers.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "failure_lines.h"
#include "io_thread.h"
#include "signal_generators.h"
#include "stream_fixture.h"
#include "wav_file.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

using android::log_testing::LogCapture;
using cras_server::ServerOptions;
using cras_server::StreamInfo;
using ::kel::testing::CountThreads;
using ::kel::testing::SteadyThreadCount;
using ::kel::testing::ThreadCountOnceSettled;
using testing::CountNumberedLines;
using testing::kTag;
using testing::Tone;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using WriteCommand = IStreamOut::WriteCommand;

// What a stream promises, whatever its code's constant says: a port that could not be made is
// tried again no sooner than a second after the attempt failed; an attempt without a server
// fails once its connection time-out, 1000 ms, is over.
constexpr std::chrono::seconds kRetryAtMostEvery{1};
constexpr std::chrono::milliseconds kConnectTimeOut{1000};

class StreamIoTest : public testing::StreamTest {
 protected:
  // The WAV the server wrote for its playback stream `number` (1, 2, ...), once it ended.
  cras_server::WavData PlayedWav(uint32_t number) {
    EXPECT_TRUE(mServer->WaitFor([&](const std::vector<StreamInfo>& t) {
      return t.size() >= number && !t[number - 1].active;
    }));
    cras_server::WavData wav;
    EXPECT_TRUE(cras_server::ReadWav(mServer->Streams().at(number - 1).wav_path, &wav));
    return wav;
  }
};

// A 1 kHz tone written by the stand-in arrives in the server's WAV sample for sample, for the
// default period and for one longer than a CRAS packet.
TEST_F(StreamIoTest, PlayedToneArrivesSampleExact) {
  StartServer();
  struct Case {
    uint32_t rate, mask;
    uint64_t frameCount;
  };
  uint32_t number = 0;
  for (const Case& c : {Case{48000, 0x3, 0}, Case{44100, 0x1, 0}, Case{48000, 0x3, 20000}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, mask " << c.mask << ", " << c.frameCount);
    testing::OpenedOut out =
        OpenOut(AudioDevice::OUT_SPEAKER, testing::Config(c.rate, c.mask, c.frameCount));
    ASSERT_NE(out.client, nullptr);
    const size_t frames = c.rate / 2;
    const auto tone = Tone(1000, c.rate, out.format.channels, frames);
    const auto stats = audio_server::Play(*out.client, out.format, tone.data(), frames);
    EXPECT_EQ(stats.frames, frames);
    EXPECT_EQ(stats.refused + stats.unanswered, 0u);
    EXPECT_EQ(stats.presented, frames);
    EXPECT_EQ(out.stream->close(), Result::OK);
    const cras_server::WavData wav = PlayedWav(++number);
    EXPECT_EQ(wav.rate, c.rate);
    EXPECT_EQ(wav.channels, out.format.channels);
    EXPECT_EQ(wav.samples, tone);
  }
}

// A tone the server captures reaches the stand-in exactly, from its first sample.
TEST_F(StreamIoTest, RecordedToneArrivesExactly) {
  ServerOptions o;
  o.tone_hz = 1000;
  o.tone_amplitude = 0.5;
  StartServer(o);
  for (uint64_t frameCount : {uint64_t{0}, uint64_t{20000}}) {
    SCOPED_TRACE(frameCount);
    testing::OpenedIn in =
        OpenIn(AudioDevice::IN_BUILTIN_MIC, testing::Config(48000, 0xC, frameCount));
    ASSERT_NE(in.client, nullptr);
    std::vector<int16_t> got;
    const auto stats = audio_server::Record(*in.client, in.format, 24000, &got);
    EXPECT_EQ(stats.refused + stats.unanswered, 0u);
    EXPECT_EQ(got, Tone(1000, 48000, 2, 24000));
    EXPECT_EQ(in.stream->close(), Result::OK);
  }
}

// The positions follow the audio: playback counts what left the ring for the server, capture
// what the stream handed out; both stamp the monotonic clock of the moment.
TEST_F(StreamIoTest, PositionsAdvanceWithTheAudio) {
  StartServer();
  testing::OpenedOut out = OpenOut(AudioDevice::OUT_SPEAKER, testing::Config(48000, 0x3));
  testing::OpenedIn in = OpenIn(AudioDevice::IN_BUILTIN_MIC, testing::Config(48000, 0xC));
  ASSERT_NE(out.client, nullptr);
  ASSERT_NE(in.client, nullptr);
  const std::vector<uint8_t> period(1056 * 4, 0);
  uint64_t written = 0, last = 0;
  int64_t lastStamp = 0;
  auto tick = Clock::now();
  for (int i = 0; i < 20; ++i) {
    const auto w = out.client->write(period.data(), period.size());
    ASSERT_TRUE(w.answered);
    ASSERT_EQ(w.status.retval, Result::OK);
    written += w.status.reply.written / 4;
    const nsecs_t before = systemTime(SYSTEM_TIME_MONOTONIC);
    const auto p = out.client->getPresentationPosition();
    const nsecs_t after = systemTime(SYSTEM_TIME_MONOTONIC);
    ASSERT_TRUE(p.answered);
    EXPECT_EQ(p.status.retval, Result::NOT_SUPPORTED);  // filled in all the same
    EXPECT_EQ(p.status.replyTo, WriteCommand::GET_PRESENTATION_POSITION);
    const auto& pos = p.status.reply.presentationPosition;
    const int64_t stamp = static_cast<int64_t>(pos.timeStamp.tvSec) * 1000000000 +
                          static_cast<int64_t>(pos.timeStamp.tvNSec);
    EXPECT_GE(pos.frames, last);
    EXPECT_LE(pos.frames, written);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_GT(stamp, lastStamp);
    last = pos.frames;
    lastStamp = stamp;
    tick += out.format.period();
    audio_server::SleepUntil(tick);
  }
  // Everything written leaves the ring within the server's pace.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (last < written && Clock::now() < deadline) {
    last = out.client->getPresentationPosition().status.reply.presentationPosition.frames;
    audio_server::SleepUntil(Clock::now() + out.format.period());
  }
  EXPECT_EQ(last, written);
  EXPECT_GT(written, 15u * 1056);

  std::vector<uint8_t> buf(720 * 4);
  uint64_t read = 0;
  for (int i = 0; i < 20; ++i) {
    const auto r = in.client->read(buf.data(), buf.size());
    ASSERT_TRUE(r.answered);
    read += r.status.reply.read / 4;
    const nsecs_t before = systemTime(SYSTEM_TIME_MONOTONIC);
    const auto p = in.client->getCapturePosition();
    ASSERT_TRUE(p.answered);
    EXPECT_EQ(p.status.retval, Result::OK);
    EXPECT_EQ(p.status.reply.capturePosition.frames, read);
    EXPECT_GE(static_cast<nsecs_t>(p.status.reply.capturePosition.time), before);
  }
  EXPECT_GT(read, 0u);
}

// The synthesised capture sources through a stream: the busy tone and the 440 Hz tone come out
// as their generators make them, from the start, in every channel.
TEST_F(StreamIoTest, SynthesisedSourcesThroughAStream) {
  struct Case {
    const char* what;
    AudioDevice device;
    uint32_t rate, mask;
  };
  const Case cases[] = {
      {"busy tone", AudioDevice::IN_TELEPHONY_RX, 8000, 0x10},
      {"busy tone, stereo", AudioDevice::IN_TELEPHONY_RX, 48000, 0xC},
      {"440 Hz", AudioDevice::IN_FM_TUNER, 48000, 0xC},
      {"440 Hz, mono", AudioDevice::IN_FM_TUNER, 16000, 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::OpenedIn in = OpenIn(c.device, testing::Config(c.rate, c.mask));
    ASSERT_NE(in.client, nullptr);
    const size_t frames = c.rate * 6 / 5;  // past the busy tone's first silent half
    std::vector<int16_t> got;
    const auto stats = audio_server::Record(*in.client, in.format, frames, &got);
    EXPECT_EQ(stats.refused + stats.unanswered, 0u);
    ASSERT_EQ(got.size(), frames * in.format.channels);
    std::vector<int16_t> expected(frames);
    if (c.device == AudioDevice::IN_TELEPHONY_RX) {
      BusySignalGenerator(c.rate).generate(expected.data(), frames);
    } else {
      RepeatGenerator(c.rate).generate(expected.data(), frames);
    }
    for (size_t f = 0; f < frames; ++f) {
      for (uint32_t ch = 0; ch < in.format.channels; ++ch) {
        ASSERT_EQ(got[f * in.format.channels + ch], expected[f]) << "frame " << f;
      }
    }
    EXPECT_EQ(in.stream->close(), Result::OK);
  }
}

// The stream's volume scales every sample on its way to the server.
TEST_F(StreamIoTest, VolumeScalesWhatThePortGets) {
  StartServer();
  testing::OpenedOut out = OpenOut(AudioDevice::OUT_SPEAKER, testing::Config(48000, 0x3));
  ASSERT_NE(out.client, nullptr);
  ASSERT_EQ(out.stream->setVolume(0.5f, 0.5f), Result::OK);
  const int16_t in[] = {1000, -1001, 32767, -32768, 1, -1, 0, 3};
  // (s × 8192 + 8192) / 16384, truncated toward zero.
  const int16_t halved[] = {500, -500, 16384, -16383, 1, 0, 0, 2};
  std::vector<int16_t> samples, expected;
  for (int i = 0; i < 1056; ++i) {
    samples.insert(samples.end(), std::begin(in), std::end(in));
    expected.insert(expected.end(), std::begin(halved), std::end(halved));
  }
  const auto stats =
      audio_server::Play(*out.client, out.format, samples.data(), samples.size() / 2);
  EXPECT_EQ(stats.frames, samples.size() / 2);
  EXPECT_EQ(out.stream->close(), Result::OK);
  EXPECT_EQ(PlayedWav(1).samples, expected);
}

// A WRITE with nothing in the data queue reaches the port with 0 bytes; a READ of 0 bytes from
// the microphone is a read error, answered with 0 bytes of silence.
TEST_F(StreamIoTest, EmptyTransfersAreAnsweredWithTheirLines) {
  StartServer();
  testing::OpenedOut out = OpenOut(AudioDevice::OUT_SPEAKER, testing::Config(48000, 0x3));
  testing::OpenedIn in = OpenIn(AudioDevice::IN_BUILTIN_MIC, testing::Config(48000, 0xC));
  ASSERT_NE(out.client, nullptr);
  ASSERT_NE(in.client, nullptr);
  LogCapture capture;
  const auto w = out.client->write(nullptr, 0);
  ASSERT_TRUE(w.answered);
  EXPECT_EQ(w.status.retval, Result::OK);
  EXPECT_EQ(w.status.reply.written, 0u);
  EXPECT_EQ(
      CountNumberedLines(capture, "AudioOutWrite,", ", the audio data size to write must > 0"), 1u);
  uint8_t buf[4];
  const auto r = in.client->read(buf, 0);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status.retval, Result::OK);
  EXPECT_EQ(r.status.reply.read, 0u);
  EXPECT_EQ(CountNumberedLines(capture, "StreamInReadThread::doReadImpl:",
                               " pcm_read failed with Invalid argument"),
            1u);
}

// A peer that moves a data queue's counters out of range cannot make the thread read or write
// past its buffer: the transfer fails with its line and moves nothing.
TEST_F(StreamIoTest, CorruptQueueCountersMoveNothing) {
  StartServer();
  testing::OpenedOut out = OpenOut(AudioDevice::OUT_SPEAKER, testing::Config(48000, 0x3));
  testing::OpenedIn in = OpenIn(AudioDevice::IN_FM_TUNER, testing::Config(48000, 0xC));
  ASSERT_NE(out.client, nullptr);
  ASSERT_NE(in.client, nullptr);
  // The queue's memory: read counter, write counter (64 bytes on), then the flag word.
  auto counter = [](audio_server::OutputStreamClient::DataMQ& q, size_t offset) {
    auto* base = reinterpret_cast<uint8_t*>(q.getEventFlagWord()) - 128;
    return reinterpret_cast<std::atomic<uint64_t>*>(base + offset);
  };
  std::vector<uint8_t> period(1056 * 4, 1);
  ASSERT_EQ(out.client->write(period.data(), period.size()).status.retval, Result::OK);
  LogCapture capture;
  std::atomic<uint64_t>* outWrite = counter(out.client->data(), 64);
  outWrite->store(outWrite->load() + 1000000);  // claims a million bytes more than exist
  const auto w = out.client->send(static_cast<int32_t>(WriteCommand::WRITE));
  ASSERT_TRUE(w.answered);
  EXPECT_EQ(w.status.retval, Result::OK);
  EXPECT_EQ(w.status.reply.written, 0u);
  EXPECT_EQ(CountNumberedLines(capture, "WriteThread::doWrite:", ": mDataMQ.read failed"), 1u);

  std::vector<uint8_t> buf(720 * 4);
  ASSERT_EQ(in.client->read(buf.data(), buf.size()).status.retval, Result::OK);
  std::atomic<uint64_t>* inRead = counter(in.client->data(), 0);
  inRead->store(inRead->load() + 1000000);  // claims the reader is far ahead of the writer
  const auto r = in.client->send(0, buf.size());
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status.retval, Result::OK);
  EXPECT_EQ(CountNumberedLines(capture, "ReadThread::doRead:", ": mDataMQ.write failed"), 1u);
}

// Standby releases the port (and its CRAS stream) and the next command makes a new one, as
// often as it happens, with the process's descriptors and threads flat.
TEST_F(StreamIoTest, StandbyAndResumeManyTimes) {
  const char* knob = getenv("KEL_STANDBY_CYCLES");
  const int cycles = knob != nullptr ? atoi(knob) : 1000;
  StartServer();
  testing::OpenedOut out = OpenOut(AudioDevice::OUT_SPEAKER, testing::Config(48000, 0x3));
  testing::OpenedIn in = OpenIn(AudioDevice::IN_BUILTIN_MIC, testing::Config(48000, 0xC));
  ASSERT_NE(out.client, nullptr);
  ASSERT_NE(in.client, nullptr);
  // Before any port: the streams' own threads and descriptors only.
  const int fds = kel::testing::CountOpenFds();
  const int threads = SteadyThreadCount();
  const std::vector<uint8_t> period(1056 * 4, 2);
  const auto start = Clock::now();
  int maxThreads = threads, maxFds = fds;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    // Three periods: the server takes two at once and finds the third at its next request, so
    // standby never meets a callback waiting for data.
    for (int i = 0; i < 3; ++i) {
      const auto w = out.client->write(period.data(), period.size());
      ASSERT_EQ(w.status.retval, Result::OK);
      ASSERT_EQ(w.status.reply.written, period.size());
    }
    ASSERT_EQ(in.client->getCapturePosition().status.retval, Result::OK);
    maxThreads = std::max(maxThreads, CountThreads());
    maxFds = std::max(maxFds, kel::testing::CountOpenFds());
    ASSERT_EQ(out.stream->standby(), Result::OK);
    ASSERT_EQ(in.stream->standby(), Result::OK);
  }
  // Every CRAS stream ends, and with it everything its port made.
  const size_t streams = 2 * cycles;
  EXPECT_TRUE(mServer->WaitFor([&](const std::vector<StreamInfo>& t) {
    if (t.size() != streams) return false;
    for (const StreamInfo& i : t)
      if (i.active) return false;
    return true;
  }));
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (cras_testing::GetLiveObjects() != cras_testing::LiveObjects() && Clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(mServer->WaitForClients(0));
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_EQ(cras_testing::GetLiveObjects(), cras_testing::LiveObjects());
  EXPECT_EQ(kel::testing::CountOpenFds(), fds);
  EXPECT_EQ(ThreadCountOnceSettled(threads), threads);
  // While resumed: the two ports' library threads and connections, nothing more.
  EXPECT_LE(maxThreads, threads + 2);
  GTEST_LOG_(INFO) << cycles << " standby/resume cycles of both streams in " << elapsed.count()
                   << " ms; descriptors " << fds << " before and after (at most " << maxFds
                   << " while resumed), threads " << threads << " before and after (at most "
                   << maxThreads << " while resumed)";
  EXPECT_EQ(out.stream->close(), Result::OK);
  EXPECT_EQ(in.stream->close(), Result::OK);
}

// The server drops its connections in the middle of a stream: the write fails once with its
// line, the next command makes a new port, and playing and recording go on.
TEST_F(StreamIoTest, LostPortIsReplaced) {
  ServerOptions o;
  o.tone_hz = 1000;
  StartServer(o);
  testing::OpenedOut out = OpenOut(AudioDevice::OUT_SPEAKER, testing::Config(48000, 0x3));
  testing::OpenedIn in = OpenIn(AudioDevice::IN_BUILTIN_MIC, testing::Config(48000, 0xC));
  ASSERT_NE(out.client, nullptr);
  ASSERT_NE(in.client, nullptr);
  const std::vector<uint8_t> period(1056 * 4, 3);
  std::vector<uint8_t> buf(720 * 4);
  ASSERT_EQ(out.client->write(period.data(), period.size()).status.retval, Result::OK);
  ASSERT_EQ(in.client->read(buf.data(), buf.size()).status.retval, Result::OK);
  LogCapture capture;
  mServer->DropClients();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (capture.Count(kTag, ANDROID_LOG_ERROR, "Stream error Broken pipe") < 2 &&
         Clock::now() < deadline) {
    capture.WaitFor(kTag, "Stream error Broken pipe", milliseconds(10));
  }
  // The write that meets the lost stream is logged (and counted as taken, as any port error);
  // the read that meets it hands out silence.
  auto w = out.client->write(period.data(), period.size());
  EXPECT_EQ(w.status.retval, Result::OK);
  EXPECT_EQ(CountNumberedLines(capture, "WriteThread::doWriteImpl:",
                               ": DevicePortSink::write failed with Broken pipe"),
            1u);
  auto r = in.client->read(buf.data(), buf.size());
  EXPECT_EQ(r.status.retval, Result::OK);
  EXPECT_EQ(r.status.reply.read, buf.size());
  EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0));
  EXPECT_EQ(CountNumberedLines(
                capture, "StreamInReadThread::doReadImpl:", " pcm_read failed with Broken pipe"),
            1u);
  // New ports, new CRAS streams: the audio moves again.
  w = out.client->write(period.data(), period.size());
  EXPECT_EQ(w.status.retval, Result::OK);
  EXPECT_EQ(w.status.reply.written, period.size());
  ASSERT_TRUE(mServer->WaitFor([](const std::vector<StreamInfo>& t) {
    return t.size() >= 3 && t[2].direction == 0 && t[2].active && t[2].frames > 0;
  }));
  std::vector<int16_t> got;
  audio_server::Record(*in.client, in.format, 720, &got);
  EXPECT_EQ(got, Tone(1000, 48000, 2, 720));
}

// Without a CRAS server the sink cannot be made: the stream answers with an error and plays
// nothing, tries again no sooner than a second after the failed attempt (so the server that
// appears at once is reached only then), and plays once the server is there.
TEST_F(StreamIoTest, SinkCreationFailsThenSucceeds) {
  LogCapture capture;
  testing::OpenedOut out = OpenOut(AudioDevice::OUT_SPEAKER, testing::Config(48000, 0x3));
  ASSERT_NE(out.client, nullptr);
  const auto tone = Tone(1000, 48000, 2, 1056);
  const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());
  const auto start = Clock::now();
  auto w = out.client->write(bytes, tone.size() * 2);
  ASSERT_TRUE(w.answered);
  EXPECT_EQ(w.status.retval, Result::INVALID_STATE);
  EXPECT_EQ(w.status.reply.written, 0u);
  EXPECT_EQ(capture.Count(kTag, ANDROID_LOG_ERROR, "Couldn't connect to server. error -2"), 1u);
  // Within the retry interval: answered at once, no new attempt.
  const auto failed = Clock::now();
  w = out.client->write(bytes, tone.size() * 2);
  EXPECT_EQ(w.status.retval, Result::INVALID_STATE);
  if (Clock::now() - failed < kRetryAtMostEvery) {
    EXPECT_EQ(capture.CountContaining(kTag, "Couldn't connect to server"), 1u);
  }
  StartServer();
  // Played again once a retry is due; the stand-in writes the refused period again.
  int refused = 0;
  while (true) {
    w = out.client->write(bytes, tone.size() * 2);
    ASSERT_TRUE(w.answered);
    if (w.status.retval == Result::OK) break;
    ASSERT_EQ(w.status.retval, Result::INVALID_STATE);
    ++refused;
    ASSERT_LT(Clock::now() - start, std::chrono::seconds(10));
    audio_server::SleepUntil(Clock::now() + out.format.period());
  }
  EXPECT_EQ(w.status.reply.written, tone.size() * 2);
  const auto elapsed = Clock::now() - start;
  const size_t attempts = capture.CountContaining(kTag, "CrasSink constructed");
  // The failed attempt began after start and lasted its time-out; the next came no sooner than
  // a second after it.
  EXPECT_GE(elapsed, kConnectTimeOut + kRetryAtMostEvery);
  EXPECT_EQ(attempts, 2u);
  EXPECT_GT(refused, 0);
  // The period reaches the server whole.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (out.client->getPresentationPosition().status.reply.presentationPosition.frames < 1056 &&
         Clock::now() < deadline) {
    audio_server::SleepUntil(Clock::now() + out.format.period());
  }
  EXPECT_EQ(out.stream->close(), Result::OK);
  EXPECT_EQ(PlayedWav(1).samples, tone);
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
