// The output and input streams without a CRAS server: their HIDL answers and log lines, prepare,
// the thread's lifetime and priority, commands answered without a port, and a peer that does
// not keep to the protocol. The ports here cannot be made (an unsupported device), or need no
// server (the synthesised sources).

#include <android/log.h>
#include <fcntl.h>
#include <fmq/EventFlag.h>
#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <kel/testing/thread_count.h>
#include <linux/capability.h>
#include <log/log_testing.h>
#include <processgroup/sched_policy.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "failure_lines.h"
#include "io_thread.h"
#include "stream_fixture.h"
#include "stream_in.h"
#include "stream_out.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

using android::log_testing::LogCapture;
using ::kel::testing::CountThreads;
using ::kel::testing::SteadyThreadCount;
using ::kel::testing::ThreadCountOnceSettled;
using testing::CountErrors;
using testing::CountFailureLines;
using testing::CountNumberedLines;
using testing::kTag;
using testing::StreamTest;
using WriteCommand = IStreamOut::WriteCommand;
using ReadCommand = IStreamIn::ReadCommand;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a stream promises, whatever its code's constant says: a port that could not be made is
// tried again at most once a second.
constexpr std::chrono::seconds kRetryAtMostEvery{1};

// A device type no port serves, so that every command meets a stream without a port.
constexpr AudioDevice kNoSuchOutput = AudioDevice::OUT_WIRED_HEADSET;
constexpr AudioDevice kNoSuchInput = AudioDevice::IN_WIRED_HEADSET;

// The nice value of every thread of this process, by kernel thread id.
std::map<int, int> NiceValues() {
  std::map<int, int> nice;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    const int tid = std::stoi(e.path().filename());
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0) nice[tid] = value;
  }
  return nice;
}

// A descriptor limit under which exactly `spare` more descriptors can be opened.
rlim_t LimitLeaving(int spare) {
  std::set<int> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    open.insert(std::stoi(e.path().filename()));
  // Not the listing's own descriptor, closed by now.
  std::erase_if(open, [](int fd) { return fcntl(fd, F_GETFD) < 0; });
  int limit = 0, free = 0;
  while (free < spare || open.count(limit)) free += !open.count(limit++);
  return static_cast<rlim_t>(limit);
}

int64_t ThreadCpuNanos(int64_t pthread) {
  clockid_t clock;
  if (pthread_getcpuclockid(static_cast<pthread_t>(pthread), &clock) != 0) return -1;
  timespec ts;
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

class StreamMethodsTest : public StreamTest {};

// A method called, what it answers, and the source its failure line names (null: no line).
struct MethodCase {
  const char* method;
  std::function<Result()> call;
  Result expected;
  const char* source;
};

template <size_t N>
void CheckMethods(const MethodCase (&cases)[N]) {
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.method);
    LogCapture capture;
    EXPECT_EQ(c.call(), c.expected);
    if (c.source != nullptr) {
      const std::string result = c.expected == Result::INVALID_ARGUMENTS
                                     ? "Result::INVALID_ARGUMENTS"
                                     : "Result::NOT_SUPPORTED";
      EXPECT_EQ(CountFailureLines(capture, c.source, c.method, result), 1u);
    }
    EXPECT_EQ(CountErrors(capture), c.source != nullptr ? 1u : 0u);
  }
}

// Every method of the output stream that answers without the audio path.
TEST_F(StreamMethodsTest, OutputStreamAnswers) {
  sp<IStreamOut> s = OpenOutStream(AudioDevice::OUT_SPEAKER, testing::Config(48000, 0x3));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getFrameSize(), 4u);
  EXPECT_EQ(s->getFrameCount(), 1056u);
  EXPECT_EQ(s->getBufferSize(), 4224u);
  EXPECT_EQ(s->getSampleRate(), 48000u);
  EXPECT_EQ(s->getChannelMask(), 0x3u);
  EXPECT_EQ(s->getFormat(), AudioFormat::PCM_16_BIT);
  EXPECT_EQ(s->getLatency(), 22u);
  EXPECT_EQ(OpenOutStream(AudioDevice::OUT_SPEAKER, testing::Config(44100, 0x3))->getLatency(),
            22u);
  EXPECT_FALSE(s->supportsDrain());
  s->supportsPauseAndResume([](bool pause, bool resume) {
    EXPECT_FALSE(pause);
    EXPECT_FALSE(resume);
  });
  s->getDevices([](Result r, const hidl_vec<DeviceAddress>& devices) {
    EXPECT_EQ(r, Result::OK);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device, AudioDevice::OUT_SPEAKER);
  });

  const hidl_vec<ParameterValue> none;
  const MethodCase cases[] = {
      {"setSampleRate", [&] { return Result(s->setSampleRate(44100)); }, Result::NOT_SUPPORTED,
       "stream_common"},
      {"setChannelMask", [&] { return Result(s->setChannelMask(1)); }, Result::NOT_SUPPORTED,
       "stream_common"},
      {"setFormat", [&] { return Result(s->setFormat(AudioFormat::PCM_FLOAT)); },
       Result::NOT_SUPPORTED, "stream_common"},
      {"setDevices", [&] { return Result(s->setDevices({})); }, Result::NOT_SUPPORTED,
       "stream_common"},
      {"addEffect", [&] { return Result(s->addEffect(1)); }, Result::INVALID_ARGUMENTS,
       "stream_out"},
      {"removeEffect", [&] { return Result(s->removeEffect(1)); }, Result::INVALID_ARGUMENTS,
       "stream_out"},
      {"standby", [&] { return Result(s->standby()); }, Result::OK, nullptr},
      {"setHwAvSync", [&] { return Result(s->setHwAvSync(1)); }, Result::NOT_SUPPORTED,
       "stream_out"},
      {"getParameters",
       [&] {
         Result out;
         s->getParameters(none, {}, [&](Result r, const hidl_vec<ParameterValue>& v) {
           out = r;
           EXPECT_EQ(v.size(), 0u);
         });
         return out;
       },
       Result::OK, nullptr},
      {"getParameters",
       [&] {
         Result out;
         s->getParameters(none, {"key"}, [&](Result r, const hidl_vec<ParameterValue>& v) {
           out = r;
           EXPECT_EQ(v.size(), 0u);
         });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_out"},
      {"setParameters", [&] { return Result(s->setParameters(none, none)); }, Result::OK, nullptr},
      {"start", [&] { return Result(s->start()); }, Result::NOT_SUPPORTED, "stream_out"},
      {"stop", [&] { return Result(s->stop()); }, Result::NOT_SUPPORTED, "stream_out"},
      {"createMmapBuffer",
       [&] {
         Result out;
         s->createMmapBuffer(256, [&](Result r, const MmapBufferInfo& info) {
           out = r;
           EXPECT_EQ(info.sharedMemory.getNativeHandle(), nullptr);
           EXPECT_EQ(info.bufferSizeFrames, 0);
           EXPECT_EQ(info.burstSizeFrames, 0);
           EXPECT_EQ(info.flags, 0u);
         });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_out"},
      {"getMmapPosition",
       [&] {
         Result out;
         s->getMmapPosition([&](Result r, const MmapPosition& p) {
           out = r;
           EXPECT_EQ(p, MmapPosition());
         });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_out"},
      {"setVolume", [&] { return Result(s->setVolume(0.5f, 0.5f)); }, Result::OK, nullptr},
      {"getRenderPosition",
       [&] {
         Result out;
         s->getRenderPosition([&](Result r, uint32_t frames) {
           out = r;
           EXPECT_EQ(frames, 0u);
         });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_out"},
      {"getNextWriteTimestamp",
       [&] {
         Result out;
         s->getNextWriteTimestamp([&](Result r, int64_t t) {
           out = r;
           EXPECT_EQ(t, 0);
         });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_out"},
      {"setCallback", [&] { return Result(s->setCallback(nullptr)); }, Result::NOT_SUPPORTED,
       "stream_out"},
      {"clearCallback", [&] { return Result(s->clearCallback()); }, Result::NOT_SUPPORTED,
       "stream_out"},
      {"setEventCallback", [&] { return Result(s->setEventCallback(nullptr)); },
       Result::NOT_SUPPORTED, "stream_out"},
      {"pause", [&] { return Result(s->pause()); }, Result::NOT_SUPPORTED, "stream_out"},
      {"resume", [&] { return Result(s->resume()); }, Result::NOT_SUPPORTED, "stream_out"},
      {"drain", [&] { return Result(s->drain(AudioDrain::ALL)); }, Result::NOT_SUPPORTED,
       "stream_out"},
      {"flush", [&] { return Result(s->flush()); }, Result::NOT_SUPPORTED, "stream_out"},
      {"getPresentationPosition",
       [&] {
         Result out;
         s->getPresentationPosition([&](Result r, uint64_t frames, const TimeSpec& ts) {
           out = r;
           EXPECT_EQ(frames, 0u);
           EXPECT_EQ(ts, TimeSpec());
         });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_out"},
      {"selectPresentation", [&] { return Result(s->selectPresentation(1, 2)); },
       Result::NOT_SUPPORTED, "stream_out"},
      {"updateSourceMetadata",
       [&] {
         s->updateSourceMetadata(SourceMetadata());
         return Result::OK;
       },
       Result::OK, nullptr},
      {"getDualMonoMode",
       [&] {
         Result out;
         s->getDualMonoMode([&](Result r, DualMonoMode m) {
           out = r;
           EXPECT_EQ(m, DualMonoMode::OFF);
         });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_out"},
      {"setDualMonoMode", [&] { return Result(s->setDualMonoMode(DualMonoMode::LR)); },
       Result::NOT_SUPPORTED, "stream_out"},
      {"getAudioDescriptionMixLevel",
       [&] {
         Result out;
         s->getAudioDescriptionMixLevel([&](Result r, float level) {
           out = r;
           EXPECT_EQ(level, 0.0f);
         });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_out"},
      {"setAudioDescriptionMixLevel", [&] { return Result(s->setAudioDescriptionMixLevel(-3)); },
       Result::NOT_SUPPORTED, "stream_out"},
      {"getPlaybackRateParameters",
       [&] {
         Result out;
         s->getPlaybackRateParameters([&](Result r, const PlaybackRate& rate) {
           out = r;
           EXPECT_EQ(rate, PlaybackRate());
         });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_out"},
      {"setPlaybackRateParameters",
       [&] { return Result(s->setPlaybackRateParameters(PlaybackRate())); }, Result::NOT_SUPPORTED,
       "stream_out"},
  };
  CheckMethods(cases);
}

TEST_F(StreamMethodsTest, InputStreamAnswers) {
  sp<IStreamIn> s = OpenInStream(AudioDevice::IN_BUILTIN_MIC, testing::Config(16000, 0x10));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getFrameSize(), 2u);
  EXPECT_EQ(s->getFrameCount(), 240u);
  EXPECT_EQ(s->getBufferSize(), 480u);
  EXPECT_EQ(s->getInputFramesLost(), 0u);
  s->getActiveMicrophones([](Result r, const hidl_vec<MicrophoneInfo>& mics) {
    EXPECT_EQ(r, Result::OK);
    ASSERT_EQ(mics.size(), 1u);
    EXPECT_EQ(mics[0], util::getMicrophoneInfo());
    EXPECT_EQ(mics[0].deviceId, "kel audio input");
  });

  const hidl_vec<ParameterValue> none;
  const MethodCase cases[] = {
      {"setSampleRate", [&] { return Result(s->setSampleRate(8000)); }, Result::NOT_SUPPORTED,
       "stream_common"},
      {"addEffect", [&] { return Result(s->addEffect(1)); }, Result::INVALID_ARGUMENTS,
       "stream_in"},
      {"removeEffect", [&] { return Result(s->removeEffect(1)); }, Result::INVALID_ARGUMENTS,
       "stream_in"},
      {"standby", [&] { return Result(s->standby()); }, Result::OK, nullptr},
      {"setHwAvSync", [&] { return Result(s->setHwAvSync(1)); }, Result::NOT_SUPPORTED,
       "stream_in"},
      {"getParameters",
       [&] {
         Result out;
         s->getParameters(none, {"a", "b"}, [&](Result r, const auto&) { out = r; });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_in"},
      {"start", [&] { return Result(s->start()); }, Result::NOT_SUPPORTED, "stream_in"},
      {"stop", [&] { return Result(s->stop()); }, Result::NOT_SUPPORTED, "stream_in"},
      {"createMmapBuffer",
       [&] {
         Result out;
         s->createMmapBuffer(256, [&](Result r, const MmapBufferInfo&) { out = r; });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_in"},
      {"getMmapPosition",
       [&] {
         Result out;
         s->getMmapPosition([&](Result r, const MmapPosition&) { out = r; });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_in"},
      {"getAudioSource",
       [&] {
         Result out;
         s->getAudioSource([&](Result r, AudioSource source) {
           out = r;
           EXPECT_EQ(static_cast<int>(source), 0);
         });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_in"},
      {"setGain", [&] { return Result(s->setGain(0.5f)); }, Result::NOT_SUPPORTED, "stream_in"},
      {"updateSinkMetadata",
       [&] {
         s->updateSinkMetadata(SinkMetadata());
         return Result::OK;
       },
       Result::OK, nullptr},
      {"getCapturePosition",
       [&] {
         Result out;
         s->getCapturePosition([&](Result r, uint64_t frames, uint64_t time) {
           out = r;
           EXPECT_EQ(frames, 0u);
           EXPECT_EQ(time, 0u);
         });
         return out;
       },
       Result::NOT_SUPPORTED, "stream_in"},
      {"setMicrophoneDirection",
       [&] { return Result(s->setMicrophoneDirection(MicrophoneDirection::FRONT)); },
       Result::NOT_SUPPORTED, "stream_in"},
      {"setMicrophoneFieldDimension", [&] { return Result(s->setMicrophoneFieldDimension(1)); },
       Result::NOT_SUPPORTED, "stream_in"},
  };
  CheckMethods(cases);
}

TEST_F(StreamMethodsTest, VolumeIsStoredInUnitsOf16384) {
  struct Case {
    float left, right;
    Result result;
    uint16_t volume;  // after the call
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {1.0f, 1.0f, Result::OK, 16384},
      {0.5f, 0.5f, Result::OK, 8192},
      {1.0f, 0.0f, Result::OK, 8192},
      {0.0f, 0.0f, Result::OK, 0},
      {0.3f, 0.3f, Result::OK, 4915},
      {1.5f, 0.0f, Result::INVALID_ARGUMENTS, 4915},
      {nan, 0.0f, Result::INVALID_ARGUMENTS, 4915},
      {0.0f, nan, Result::INVALID_ARGUMENTS, 4915},
      {-0.1f, 0.5f, Result::INVALID_ARGUMENTS, 4915},
  };
  sp<StreamOut> s = new StreamOut(mDevice, nullptr, 1, testing::Device(AudioDevice::OUT_SPEAKER),
                                  testing::Config(48000, 0x3, 1056), 0, SourceMetadata());
  EXPECT_EQ(s->getVolume(), 16384);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left << ", " << c.right);
    LogCapture capture;
    EXPECT_EQ(s->setVolume(c.left, c.right), c.result);
    EXPECT_EQ(s->getVolume(), c.volume);
    EXPECT_EQ(CountFailureLines(capture, "stream_out", "setVolume", "Result::INVALID_ARGUMENTS"),
              c.result == Result::OK ? 0u : 1u);
  }
}

// Sizes out of range, a second prepare and a closed stream are refused with empty descriptors.
TEST_F(StreamMethodsTest, PrepareChecksItsArguments) {
  struct Case {
    uint32_t frameSize, framesCount;
    Result result;
  };
  const Case cases[] = {
      {0, 100, Result::INVALID_ARGUMENTS}, {257, 100, Result::INVALID_ARGUMENTS},
      {4, 0, Result::INVALID_ARGUMENTS},   {4, 0x100001, Result::INVALID_ARGUMENTS},
      {256, 0x100000, Result::OK},         {1, 1, Result::OK},
  };
  for (bool output : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << (output ? "out " : "in ") << c.frameSize << " x " << c.framesCount);
      LogCapture capture;
      Result result = Result::NOT_INITIALIZED;
      bool handles = false;
      ThreadInfo info{.pid = -1, .tid = -1};
      auto reply = [&](Result r, const auto& command, const auto& data, const auto& status,
                       const ThreadInfo& t) {
        result = r;
        handles = command.isHandleValid() && data.isHandleValid() && status.isHandleValid();
        EXPECT_EQ(command.isHandleValid(), handles);
        if (r == Result::OK) {
          EXPECT_EQ(data.getSize(), size_t{c.frameSize} * c.framesCount);
        }
        info = t;
      };
      sp<IStreamOut> out;
      sp<IStreamIn> in;
      if (output) {
        out = OpenOutStream(AudioDevice::OUT_SPEAKER, testing::Config(48000, 0x3));
        out->prepareForWriting(c.frameSize, c.framesCount, reply);
      } else {
        in = OpenInStream(AudioDevice::IN_BUILTIN_MIC, testing::Config(48000, 0xC));
        in->prepareForReading(c.frameSize, c.framesCount, reply);
      }
      const char* source = output ? "stream_out" : "stream_in";
      const char* function = output ? "prepareForWriting" : "prepareForReading";
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(handles, c.result == Result::OK);
      if (c.result != Result::OK) {
        EXPECT_EQ(info, ThreadInfo());
        EXPECT_EQ(CountFailureLines(capture, source, function, "Result::INVALID_ARGUMENTS"), 1u);
        continue;
      }
      EXPECT_EQ(info.pid, getpid());
      EXPECT_NE(info.tid, 0);
      EXPECT_NE(static_cast<pthread_t>(info.tid), pthread_self());
      // A second prepare is refused; the thread keeps running.
      Result second = Result::OK;
      auto again = [&](Result r, const auto& command, const auto&, const auto&,
                       const ThreadInfo& t) {
        second = r;
        EXPECT_FALSE(command.isHandleValid());
        EXPECT_EQ(t, ThreadInfo());
      };
      if (output) {
        out->prepareForWriting(4, 1056, again);
      } else {
        in->prepareForReading(4, 720, again);
      }
      EXPECT_EQ(second, Result::INVALID_STATE);
      EXPECT_EQ(CountFailureLines(capture, source, function, "Result::INVALID_STATE"), 1u);
      EXPECT_EQ(output ? Result(out->close()) : Result(in->close()), Result::OK);
    }
  }
}

// Each queue is a shared-memory file: with no descriptor left for one, the thread is not made
// and prepare answers INVALID_ARGUMENTS after the line of the queue that failed.
TEST_F(StreamMethodsTest, QueuesThatCannotBeMadeAreNamed) {
  struct Case {
    int spare;  // descriptors the process may still open
    const char* queue;
  };
  // The command queue is made first, then the status and data queues; the data queue is
  // checked before the status queue.
  const Case cases[] = {{0, "mCommandMQ"}, {1, "mDataMQ"}, {2, "mDataMQ"}};
  const int threads = SteadyThreadCount();
  for (bool output : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (output ? "out " : "in ") << c.queue);
      sp<IStreamOut> out = OpenOutStream(AudioDevice::OUT_SPEAKER, testing::Config(48000, 0x3));
      sp<IStreamIn> in = OpenInStream(AudioDevice::IN_BUILTIN_MIC, testing::Config(48000, 0xC));
      LogCapture capture;
      Result result = Result::OK;
      auto reply = [&](Result r, auto&&...) { result = r; };
      rlimit saved;
      getrlimit(RLIMIT_NOFILE, &saved);
      rlimit limited = saved;
      limited.rlim_cur = LimitLeaving(c.spare);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
      if (output) {
        out->prepareForWriting(4, 1056, reply);
      } else {
        in->prepareForReading(4, 720, reply);
      }
      setrlimit(RLIMIT_NOFILE, &saved);
      EXPECT_EQ(result, Result::INVALID_ARGUMENTS);
      const std::string thread = output ? "WriteThread" : "ReadThread";
      EXPECT_EQ(CountNumberedLines(capture, thread + "::" + thread + ":",
                                   std::string(": ") + c.queue + " is invalid"),
                1u);
      EXPECT_EQ(CountFailureLines(capture, output ? "stream_out" : "stream_in",
                                  output ? "prepareForWriting" : "prepareForReading",
                                  "Result::INVALID_ARGUMENTS"),
                1u);
      EXPECT_EQ(ThreadCountOnceSettled(threads), threads);
    }
  }
}

// The thread runs at nice -19 in the foreground group, is joined by close (also while it waits
// for a command), and close answers twice.
TEST_F(StreamMethodsTest, ThreadLifetime) {
  const int threads = SteadyThreadCount();
  const int fds = kel::testing::CountOpenFds();
  for (bool output : {true, false}) {
    SCOPED_TRACE(output ? "output" : "input");
    const auto before = NiceValues();
    LogCapture capture;
    testing::OpenedOut out;
    testing::OpenedIn in;
    sp<IStream> stream;
    if (output) {
      out = OpenOut(kNoSuchOutput, testing::Config(48000, 0x3));
      ASSERT_NE(out.client, nullptr);
      stream = out.stream;
    } else {
      in = OpenIn(kNoSuchInput, testing::Config(48000, 0xC));
      ASSERT_NE(in.client, nullptr);
      stream = in.stream;
    }
    EXPECT_EQ(ThreadCountOnceSettled(threads + 1), threads + 1);
    // The new thread runs at -19, unless the process may not lower its nice value (then it
    // said so and runs at the process's own).
    int newThread = 0;
    for (const auto& [tid, nice] : NiceValues())
      if (!before.count(tid)) newThread = tid;
    ASSERT_NE(newThread, 0);
    const bool refused = capture.CountContaining(kTag, "cannot set the priority to -19") > 0;
    EXPECT_EQ(NiceValues()[newThread], refused ? getpriority(PRIO_PROCESS, 0) : kIOThreadPriority);
    SchedPolicy policy;
    EXPECT_EQ(get_sched_policy(newThread, &policy), 0);
    EXPECT_EQ(policy, SP_FOREGROUND);

    // Close while the thread waits for a command.
    auto closing = std::async(std::launch::async, [&] { return Result(stream->close()); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(closing.get(), Result::OK);
    EXPECT_EQ(ThreadCountOnceSettled(threads), threads);
    capture.Clear();
    EXPECT_EQ(stream->close(), Result::INVALID_STATE);
    EXPECT_EQ(CountFailureLines(capture, output ? "stream_out" : "stream_in", "closeImpl",
                                "Result::INVALID_STATE"),
              1u);
    // A closed stream still answers: standby does nothing, prepare is refused.
    EXPECT_EQ(stream->standby(), Result::OK);
    if (output) {
      Result r = Result::OK;
      out.stream->prepareForWriting(4, 1056, [&](Result res, auto&&...) { r = res; });
      EXPECT_EQ(r, Result::INVALID_STATE);
    }
  }
  EXPECT_EQ(kel::testing::CountOpenFds(), fds);
}

// Standby before prepare has nothing to do; the device is let go exactly once, on close or on
// destruction.
TEST_F(StreamMethodsTest, DeviceIsReleasedOnce) {
  const int releases = ::audio_server::LocalDevice::streamReleases();
  {
    sp<IStreamOut> s = OpenOutStream(AudioDevice::OUT_SPEAKER, testing::Config(48000, 0x3));
    EXPECT_EQ(s->standby(), Result::OK);
    EXPECT_EQ(s->close(), Result::OK);
    EXPECT_EQ(::audio_server::LocalDevice::streamReleases(), releases + 1);
    EXPECT_EQ(s->close(), Result::INVALID_STATE);
  }
  EXPECT_EQ(::audio_server::LocalDevice::streamReleases(), releases + 1);
  {
    testing::OpenedIn in = OpenIn(kNoSuchInput, testing::Config(48000, 0xC));
    ASSERT_NE(in.client, nullptr);
    in.client.reset();
  }  // destroyed without close, its thread running
  EXPECT_EQ(::audio_server::LocalDevice::streamReleases(), releases + 2);
}

// Runs fn on a thread whose effective capabilities lack CAP_SYS_NICE (threads it starts inherit
// that), with no nice allowance either.
void WithoutNiceCapability(const std::function<void()>& fn) {
  rlimit saved;
  getrlimit(RLIMIT_NICE, &saved);
  rlimit none = saved;
  none.rlim_cur = 0;
  setrlimit(RLIMIT_NICE, &none);
  std::thread t([&] {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &header, data);
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    syscall(SYS_capset, &header, data);
    fn();
  });
  t.join();
  setrlimit(RLIMIT_NICE, &saved);
}

TEST_F(StreamMethodsTest, StreamWorksWithoutThePriority) {
  LogCapture capture;
  testing::OpenedOut out;
  WithoutNiceCapability([&] { out = OpenOut(kNoSuchOutput, testing::Config(48000, 0x3)); });
  ASSERT_NE(out.client, nullptr);
  const auto reply = out.client->getLatency();
  EXPECT_TRUE(reply.answered);
  EXPECT_EQ(reply.status.retval, Result::OK);
  EXPECT_EQ(reply.status.reply.latencyMs, 22u);
  EXPECT_EQ(
      CountNumberedLines(capture, "WriteThread::raisePriority:",
                         ": cannot set the priority to -19 (Permission denied); the stream runs at "
                         "the default one",
                         ANDROID_LOG_WARN),
      1u);
  EXPECT_EQ(out.stream->close(), Result::OK);
}

TEST_F(StreamMethodsTest, UnknownCommandCodes) {
  testing::OpenedOut out = OpenOut(kNoSuchOutput, testing::Config(48000, 0x3));
  testing::OpenedIn in = OpenIn(kNoSuchInput, testing::Config(48000, 0xC));
  ASSERT_NE(out.client, nullptr);
  ASSERT_NE(in.client, nullptr);
  for (int32_t code : {3, 7, -1, 0x7fffffff}) {
    SCOPED_TRACE(code);
    LogCapture capture;
    const auto w = out.client->send(code);
    ASSERT_TRUE(w.answered);
    EXPECT_EQ(w.status.retval, Result::NOT_SUPPORTED);
    EXPECT_EQ(static_cast<int32_t>(w.status.replyTo), code);
    const auto r = in.client->send(code);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.status.retval, Result::NOT_SUPPORTED);
    EXPECT_EQ(static_cast<int32_t>(r.status.replyTo), code);
    const std::string written = std::to_string(code), read = written;
    EXPECT_EQ(CountNumberedLines(capture, "WriteThread::processCommand:",
                                 ": Unknown write thread command code " + written),
              1u);
    EXPECT_EQ(CountNumberedLines(capture, "ReadThread::processCommand:",
                                 ": Unknown read thread command code " + read),
              1u);
    EXPECT_EQ(CountFailureLines(capture, "stream_out", "processCommand", "Result::NOT_SUPPORTED"),
              1u);
    EXPECT_EQ(CountFailureLines(capture, "stream_in", "processCommand", "Result::NOT_SUPPORTED"),
              1u);
  }
}

// Without a port, commands are answered at once: an error and nothing moved for audio and
// positions, the latency as always. The port is tried again at most once a second, and the
// thread sleeps between commands.
TEST_F(StreamMethodsTest, CommandsWithoutAPortAreAnsweredAndRetriedSparingly) {
  LogCapture capture;
  testing::OpenedOut out = OpenOut(kNoSuchOutput, testing::Config(48000, 0x3));
  testing::OpenedIn in = OpenIn(kNoSuchInput, testing::Config(48000, 0xC));
  ASSERT_NE(out.client, nullptr);
  ASSERT_NE(in.client, nullptr);
  const std::vector<uint8_t> block(1056 * 4, 7);
  auto w = out.client->write(block.data(), block.size());
  ASSERT_TRUE(w.answered);
  EXPECT_EQ(w.status.retval, Result::INVALID_STATE);
  EXPECT_EQ(w.status.replyTo, WriteCommand::WRITE);
  EXPECT_EQ(w.status.reply.written, 0u);
  // The refused data is not left behind to be played later.
  EXPECT_EQ(out.client->data().availableToRead(), 0u);
  w = out.client->getPresentationPosition();
  EXPECT_EQ(w.status.retval, Result::INVALID_STATE);
  w = out.client->getLatency();
  EXPECT_EQ(w.status.retval, Result::OK);
  EXPECT_EQ(w.status.reply.latencyMs, 22u);
  std::vector<uint8_t> buf(720 * 4);
  auto r = in.client->read(buf.data(), buf.size());
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status.retval, Result::INVALID_STATE);
  EXPECT_EQ(r.status.reply.read, 0u);
  r = in.client->getCapturePosition();
  EXPECT_EQ(r.status.retval, Result::INVALID_STATE);

  // Commands as fast as they are answered, for over two seconds.
  const auto start = Clock::now();
  int commands = 0;
  while (Clock::now() - start < milliseconds(2200)) {
    ASSERT_TRUE(out.client->write(block.data(), block.size()).answered);
    ASSERT_TRUE(in.client->read(buf.data(), buf.size()).answered);
    ++commands;
  }
  const auto elapsed = Clock::now() - start;
  const size_t outAttempts = CountNumberedLines(capture, "create:", " unsupported device: 4");
  const size_t inAttempts = CountNumberedLines(capture, "create:", " unsupported device: 80000010");
  const size_t most = 2 + static_cast<size_t>(elapsed / kRetryAtMostEvery);
  EXPECT_GE(outAttempts, 2u);
  EXPECT_LE(outAttempts, most);
  EXPECT_GE(inAttempts, 2u);
  EXPECT_LE(inAttempts, most);
  EXPECT_GT(commands, 10);  // the stream kept being asked
  // Idle between commands: no time spent while nobody asks.
  const int64_t cpuBefore = ThreadCpuNanos(out.client->threadInfo().tid);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_LT(ThreadCpuNanos(out.client->threadInfo().tid) - cpuBefore, 30000000);
  EXPECT_EQ(out.stream->close(), Result::OK);
  EXPECT_EQ(in.stream->close(), Result::OK);
}

// A status nobody took leaves no room for the next one: logged, and the thread carries on. The
// write thread's line is the bare text; only the read thread's carries its class, function and
// line.
TEST_F(StreamMethodsTest, StatusQueueFullIsLogged) {
  testing::OpenedOut out = OpenOut(kNoSuchOutput, testing::Config(48000, 0x3));
  testing::OpenedIn in = OpenIn(AudioDevice::IN_FM_TUNER, testing::Config(48000, 0xC));
  ASSERT_NE(out.client, nullptr);
  ASSERT_NE(in.client, nullptr);
  LogCapture capture;
  struct Side {
    std::function<void()> post;  // one command, without taking its answer
    std::function<size_t()> answers;
    const char* thread;
    std::function<size_t()> lines;  // the failure line logged
  };
  const Side sides[] = {
      {[&] {
         const auto command = WriteCommand::GET_LATENCY;
         ASSERT_TRUE(out.client->commands().write(&command));
         out.client->eventFlag()->wake(kNotEmpty);
       },
       [&] { return out.client->statuses().availableToRead(); }, "write",
       [&] { return capture.Count(kTag, ANDROID_LOG_ERROR, "status message queue write failed"); }},
      {[&] {
         IStreamIn::ReadParameters p;
         memset(static_cast<void*>(&p), 0, sizeof(p));
         p.command = ReadCommand::GET_CAPTURE_POSITION;
         ASSERT_TRUE(in.client->commands().write(&p));
         in.client->eventFlag()->wake(kNotFull);
       },
       [&] { return in.client->statuses().availableToRead(); }, "read",
       [&] {
         return CountNumberedLines(
             capture, "ReadThread::processCommand:", ": status message queue write failed");
       }},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.thread);
    side.post();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (side.answers() == 0 && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(side.answers(), 1u);
    side.post();
    ASSERT_TRUE(capture.WaitFor(kTag, "status message queue write failed"));
    EXPECT_EQ(side.lines(), 1u);
    capture.Clear();
  }
  // The thread still answers (the stand-in takes the stale status first).
  EXPECT_TRUE(out.client->getLatency().answered);
  EXPECT_TRUE(in.client->getCapturePosition().answered);
}

// A peer that wakes the thread twice with no command between: the second wake finds its bit
// still set and is only counted, and the thread, finding no command, returns from its next wait
// with the counted bit alone. It keeps serving, and the streams' own requests (standby, exit)
// are not read into the repeated wake.
TEST_F(StreamMethodsTest, ARepeatedWakeLeavesTheThreadServing) {
  testing::OpenedOut out = OpenOut(kNoSuchOutput, testing::Config(48000, 0x3));
  testing::OpenedIn in = OpenIn(AudioDevice::IN_FM_TUNER, testing::Config(48000, 0xC));
  ASSERT_NE(out.client, nullptr);
  ASSERT_NE(in.client, nullptr);
  const struct {
    const char* thread;
    std::function<void()> wake;
    std::function<bool()> answered;
  } sides[] = {
      {"write", [&] { out.client->eventFlag()->wake(kNotEmpty); },
       [&] { return out.client->getLatency().answered; }},
      {"read", [&] { in.client->eventFlag()->wake(kNotFull); },
       [&] { return in.client->getCapturePosition().answered; }},
  };
  for (const auto& side : sides) {
    SCOPED_TRACE(side.thread);
    // The second wake must come before the thread has taken the first: that is a race, so it is
    // run a number of times.
    for (int round = 0; round < 50; ++round) {
      side.wake();
      side.wake();
      if (!side.answered()) {
        ADD_FAILURE() << "no answer after round " << round;
        break;
      }
    }
  }
  EXPECT_EQ(out.stream->close(), Result::OK);
  EXPECT_EQ(in.stream->close(), Result::OK);
}

// A read of a synthesised source waits until half its request has accrued: for a 2 MiB read at
// 8 kHz mono, 65 s. Standby and close do not wait for that: the read ends at once with what has
// accrued (the status says how much, and that much is in the data queue), and after standby the
// stream reads on from a new source.
TEST_F(StreamMethodsTest, StandbyAndCloseEndAReadThatIsStillWaiting) {
  constexpr uint32_t kFrames = 0x100000;  // 2 MiB of 16-bit mono
  // Far less than the read would wait, far more than ending it takes.
  constexpr auto kPromptly = std::chrono::seconds(10);
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "standby");
    sp<IStreamIn> stream = OpenInStream(AudioDevice::IN_FM_TUNER, testing::Config(8000, 0x10));
    ASSERT_NE(stream, nullptr);
    auto client = testing::InputStreamClient::Prepare(stream, 2, kFrames);
    ASSERT_NE(client, nullptr);
    IStreamIn::ReadParameters p;
    memset(static_cast<void*>(&p), 0, sizeof(p));
    p.command = ReadCommand::READ;
    p.params.read = kFrames * 2;
    ASSERT_TRUE(client->commands().write(&p));
    ASSERT_EQ(client->eventFlag()->wake(kNotFull), ::android::OK);
    // Once the thread has taken the command, it is reading.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (client->commands().availableToRead() != 0 && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(client->commands().availableToRead(), 0u);

    std::future<Result> closed;
    if (close) {
      closed = std::async(std::launch::async, [&] { return Result(stream->close()); });
    } else {
      EXPECT_EQ(stream->standby(), Result::OK);
    }
    uint32_t state = 0;
    ASSERT_EQ(client->eventFlag()->wait(kNotEmpty, &state,
                                        std::chrono::nanoseconds(kPromptly).count(), true),
              ::android::OK)
        << "the read still waits";
    IStreamIn::ReadStatus status;
    ASSERT_TRUE(client->statuses().read(&status));
    EXPECT_EQ(status.retval, Result::OK);
    EXPECT_EQ(status.replyTo, ReadCommand::READ);
    EXPECT_LT(status.reply.read, uint64_t{kFrames});
    EXPECT_EQ(status.reply.read % 2, 0u);
    EXPECT_EQ(client->data().availableToRead(), status.reply.read);
    if (close) {
      ASSERT_EQ(closed.wait_for(kPromptly), std::future_status::ready);
      EXPECT_EQ(closed.get(), Result::OK);
    } else {
      std::vector<uint8_t> drain(status.reply.read);
      ASSERT_TRUE(client->data().read(drain.data(), drain.size()));
      std::vector<uint8_t> buf(1600);
      const auto reply = client->read(buf.data(), buf.size());
      ASSERT_TRUE(reply.answered);
      EXPECT_EQ(reply.status.retval, Result::OK);
      EXPECT_GE(reply.status.reply.read, 800u);
      EXPECT_EQ(stream->close(), Result::OK);
    }
  }
}

// Standby and close from several binder threads at once leave no thread behind and crash
// nothing.
TEST_F(StreamMethodsTest, StandbyAndCloseRaceSafely) {
  const int threads = SteadyThreadCount();
  for (int round = 0; round < 20; ++round) {
    testing::OpenedOut out = OpenOut(kNoSuchOutput, testing::Config(48000, 0x3));
    ASSERT_NE(out.client, nullptr);
    std::atomic<bool> go{false};
    std::thread standby([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) EXPECT_EQ(out.stream->standby(), Result::OK);
    });
    std::thread closer([&] {
      while (!go) std::this_thread::yield();
      out.stream->close();
    });
    go = true;
    standby.join();
    closer.join();
  }
  EXPECT_EQ(ThreadCountOnceSettled(threads), threads);
}

// An IOThread without an event flag cannot be woken.
TEST(IOThreadTest, NotifyWithoutAFlagFails) {
  struct NoFlag : IOThread {
    EventFlag* getEventFlag() override { return nullptr; }
  } thread;
  LogCapture capture;
  EXPECT_FALSE(thread.standby());
  EXPECT_FALSE(thread.requestExit());
  EXPECT_EQ(CountFailureLines(capture, "io_thread", "notify", "false"), 2u);
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
