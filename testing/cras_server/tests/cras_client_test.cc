// The CRAS client library against the reference server: connection, pacing, data both ways,
// removal guarantees and the loss of the server.

#include <cras_client.h>
#include <cras_protocol.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <kel/testing/temp_dir.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "cras_server.h"
#include "wav_file.h"

namespace {

using cras_server::CrasServer;
using cras_server::ServerOptions;
using cras_server::StreamInfo;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a loaded or sanitized machine may add to a wait that ends on time: where a time-out is
// the behaviour, the bound leaves this much room (the exact figures are audio_timing_bench's).
constexpr milliseconds kLoadedMachine{2000};

// A directory of the test's own, removed with what it holds when the test ends.
class TempDir : public ::kel::testing::TempDir {
 public:
  TempDir() : ::kel::testing::TempDir("cras_test.") {}
};

// Everything one stream's callbacks see, shared with the test thread.
struct StreamProbe {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int16_t> samples;  // captured, or produced for playback
  std::vector<Clock::time_point> calls;
  std::vector<size_t> frames_asked;
  std::vector<int> errors;
  size_t channels = 2;
  size_t answer_divisor = 1;  // playback: hand out this fraction of what is asked
  int16_t next_value = 0;
  std::atomic<bool> removed{false};
  std::atomic<int> calls_after_removal{0};
  std::atomic<int> block_ms{0};
  std::atomic<bool> in_callback{false};
};

int PlaybackCallback(cras_client*, cras_stream_id_t, uint8_t* samples, size_t frames,
                     const timespec*, void* arg) {
  auto* p = static_cast<StreamProbe*>(arg);
  if (p->removed) p->calls_after_removal++;
  p->in_callback = true;
  if (int ms = p->block_ms.load(); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  std::lock_guard<std::mutex> lock(p->mutex);
  auto* out = reinterpret_cast<int16_t*>(samples);
  const size_t given = frames / p->answer_divisor;
  for (size_t i = 0; i < given * p->channels; ++i) {
    out[i] = p->next_value++;
    p->samples.push_back(out[i]);
  }
  p->calls.push_back(Clock::now());
  p->frames_asked.push_back(frames);
  p->in_callback = false;
  p->changed.notify_all();
  return static_cast<int>(given);
}

int CaptureCallback(cras_client*, cras_stream_id_t, uint8_t* samples, size_t frames,
                    const timespec*, void* arg) {
  auto* p = static_cast<StreamProbe*>(arg);
  if (p->removed) p->calls_after_removal++;
  std::lock_guard<std::mutex> lock(p->mutex);
  const auto* in = reinterpret_cast<const int16_t*>(samples);
  p->samples.insert(p->samples.end(), in, in + frames * p->channels);
  p->calls.push_back(Clock::now());
  p->frames_asked.push_back(frames);
  p->changed.notify_all();
  return static_cast<int>(frames);
}

int ErrorCallback(cras_client*, cras_stream_id_t, int error, void* arg) {
  auto* p = static_cast<StreamProbe*>(arg);
  std::lock_guard<std::mutex> lock(p->mutex);
  p->errors.push_back(error);
  p->changed.notify_all();
  return 0;
}

class CrasClientTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv(CRAS_SOCKET_DIR_ENV, dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv(CRAS_SOCKET_DIR_ENV); }

  void StartServer(ServerOptions options = {}) {
    options.socket_dir = dir_.path();
    std::string error;
    server_ = CrasServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error;
  }

  // A connected client with its thread running.
  cras_client* Connect(CRAS_CONNECTION_TYPE type) {
    cras_client* client = nullptr;
    EXPECT_EQ(cras_client_create_with_type(&client, type), 0);
    EXPECT_EQ(cras_client_connect_timeout(client, 1000), 0);
    EXPECT_EQ(cras_client_run_thread(client), 0);
    EXPECT_EQ(cras_client_connected_wait(client), 0);
    return client;
  }

  struct Stream {
    cras_audio_format* format = nullptr;
    cras_stream_params* params = nullptr;
    cras_stream_id_t id = 0;
    int add_result = 0;
  };

  Stream AddStream(cras_client* client, CRAS_STREAM_DIRECTION dir, size_t rate, size_t channels,
                   size_t threshold, StreamProbe* probe) {
    Stream s;
    probe->channels = channels;
    s.format = cras_audio_format_create(SND_PCM_FORMAT_S16_LE, rate, channels);
    s.params = cras_client_stream_params_create(
        dir, threshold * 2, threshold, 0, CRAS_STREAM_TYPE_DEFAULT, 0, probe,
        dir == CRAS_STREAM_OUTPUT ? PlaybackCallback : CaptureCallback, ErrorCallback, s.format);
    cras_client_stream_params_set_client_type(s.params, CRAS_CLIENT_TYPE_ARC);
    s.add_result = cras_client_add_stream(client, &s.id, s.params);
    return s;
  }

  void Release(cras_client* client, Stream& s, StreamProbe* probe) {
    if (s.add_result == 0) {
      EXPECT_EQ(cras_client_rm_stream(client, s.id), 0);
    }
    probe->removed = true;
    cras_client_stop(client);
    cras_client_stream_params_destroy(s.params);
    cras_audio_format_destroy(s.format);
    cras_client_destroy(client);
  }

  bool WaitCalls(StreamProbe& p, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(p.mutex);
    return p.changed.wait_for(lock, timeout, [&] { return p.calls.size() >= n; });
  }

  TempDir dir_;
  std::unique_ptr<CrasServer> server_;
};

// The server's clock for a stream: exact to the nanosecond below, and still right after days
// of playback, where periods × frames × 10^9 no longer fits in 64 bits.
TEST(CrasServerClock, PeriodDeadlines) {
  struct Case {
    int64_t start_ns;
    uint64_t periods;
    uint32_t frames_per_period;
    uint32_t rate;
    int64_t deadline_ns;
  };
  const Case cases[] = {
      {0, 0, 1056, 48000, 0},
      {0, 1, 1056, 48000, 22000000},
      {0, 1, 976, 44100, 22131519},
      {5, 3, 480, 48000, 30000005},
      {0, 1, 1, 384000, 2604},
      {0, 27490909, 1056, 48000, 604799998000000},    // a week
      {1000, 2592000000, 8, 8000, 2592000000001000},  // 30 days of 1 ms periods
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cras_server::PeriodDeadlineNs(c.start_ns, c.periods, c.frames_per_period, c.rate),
              c.deadline_ns)
        << c.periods << " periods of " << c.frames_per_period << " frames at " << c.rate;
  }
}

// Stream sizes are checked in 64 bits: a product that wraps around in 32 bits is refused, not
// mistaken for a small stream.
TEST(CrasServerSetup, SizesThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    uint32_t direction, rate, channels, cb_threshold, buffer_frames;
    bool servable;
  };
  const Case cases[] = {
      {"48 kHz stereo output", 0, 48000, 2, 1056, 2112, true},
      {"a period over one packet", 1, 48000, 2, 20000, 40000, true},
      {"the largest period", 0, 48000, 2, 1u << 27, 1u << 28, true},
      {"a period over the largest", 0, 48000, 2, (1u << 27) + 1, (1u << 28) + 2, false},
      {"a buffer over the largest", 1, 48000, 2, 1024, (1u << 28) + 1, false},
      {"period bytes wrap to 0 in 32 bits", 1, 48000, 2, 0x80000000u, 0x80000000u, false},
      {"period bytes wrap to 0 with 4 channels", 1, 48000, 4, 0x40000000u, 0x40000000u, false},
      {"buffer bytes wrap in 32 bits", 0, 48000, 8, 1024, 0x20000000u, false},
      {"no frames per period", 0, 48000, 2, 0, 2112, false},
      {"no channels", 0, 48000, 0, 1056, 2112, false},
      {"nine channels", 0, 48000, 9, 1056, 2112, false},
      {"rate 0", 1, 0, 2, 720, 1440, false},
      {"rate over 384 kHz", 1, 384001, 2, 720, 1440, false},
      {"unknown direction", 2, 48000, 2, 720, 1440, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cras_server::StreamSetupIsServable(c.direction, SND_PCM_FORMAT_S16_LE, c.rate,
                                                 c.channels, c.cb_threshold, c.buffer_frames),
              c.servable)
        << c.what;
  }
  EXPECT_FALSE(cras_server::StreamSetupIsServable(0, 3, 48000, 2, 1056, 2112));
}

TEST_F(CrasClientTest, ConnectionTypePicksTheSocket) {
  struct Case {
    CRAS_CONNECTION_TYPE type;
    int result;
  };
  for (const Case& c :
       {Case{CRAS_PLAYBACK, 0}, Case{CRAS_CAPTURE, 0}, Case{CRAS_CONTROL, -EINVAL}}) {
    cras_client* client = nullptr;
    EXPECT_EQ(cras_client_create_with_type(&client, c.type), c.result) << c.type;
    cras_client_destroy(client);
  }
  // Only the capture socket exists: playback cannot connect, capture can.
  StartServer();
  ASSERT_EQ(unlink((dir_.path() + "/.cras_playback").c_str()), 0);
  cras_client* playback = nullptr;
  cras_client* capture = nullptr;
  ASSERT_EQ(cras_client_create_with_type(&playback, CRAS_PLAYBACK), 0);
  ASSERT_EQ(cras_client_create_with_type(&capture, CRAS_CAPTURE), 0);
  EXPECT_EQ(cras_client_connect_timeout(playback, 50), -ENOENT);
  EXPECT_EQ(cras_client_connect_timeout(capture, 1000), 0);
  EXPECT_EQ(cras_client_connect_timeout(capture, 1000), -EISCONN);
  cras_client_destroy(playback);
  cras_client_destroy(capture);
}

TEST_F(CrasClientTest, ConnectFailsWithinTheTimeOut) {
  struct Case {
    const char* what;
    bool hung_server;
    int result;
  };
  for (const Case& c :
       {Case{"no server", false, -ENOENT}, Case{"silent server", true, -ETIMEDOUT}}) {
    SCOPED_TRACE(c.what);
    if (c.hung_server) {
      ServerOptions o;
      o.greet = false;
      StartServer(o);
    }
    cras_client* client = nullptr;
    ASSERT_EQ(cras_client_create_with_type(&client, CRAS_CAPTURE), 0);
    const auto start = Clock::now();
    EXPECT_EQ(cras_client_connect_timeout(client, 300), c.result);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(300));
    EXPECT_LT(elapsed, milliseconds(300) + kLoadedMachine);
    EXPECT_EQ(cras_client_run_thread(client), 0);
    EXPECT_EQ(cras_client_connected_wait(client), -ENOTCONN);
    cras_client_destroy(client);
  }
}

// A server too busy to take one more connection: the attempt gives up at its deadline instead
// of waiting in the kernel for a place in the listen queue.
TEST_F(CrasClientTest, ConnectToAFullListenQueueEndsAtTheDeadline) {
  std::string error;
  auto busy = cras_server::SaturatedServer::Start(dir_.path(), &error);
  ASSERT_NE(busy, nullptr) << error;
  for (CRAS_CONNECTION_TYPE type : {CRAS_PLAYBACK, CRAS_CAPTURE}) {
    SCOPED_TRACE(type);
    cras_client* client = nullptr;
    ASSERT_EQ(cras_client_create_with_type(&client, type), 0);
    auto attempt = std::async(std::launch::async, [client] {
      const auto start = Clock::now();
      const int result = cras_client_connect_timeout(client, 200);
      return std::make_pair(result, Clock::now() - start);
    });
    const bool returned = attempt.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    // Closing the listeners releases a connect stuck in the kernel, so a failure ends here.
    if (!returned) busy.reset();
    const auto [result, elapsed] = attempt.get();
    cras_client_destroy(client);
    ASSERT_TRUE(returned) << "still connecting after 3 s";
    EXPECT_EQ(result, -ETIMEDOUT);
    EXPECT_GE(elapsed, milliseconds(200));
    EXPECT_LT(elapsed, milliseconds(200) + kLoadedMachine);
  }
}

// The server is started once the attempt is under way: it keeps trying until the socket is
// there.
TEST_F(CrasClientTest, ServerThatAppearsLateIsReached) {
  cras_client* client = nullptr;
  ASSERT_EQ(cras_client_create_with_type(&client, CRAS_PLAYBACK), 0);
  std::promise<void> trying;
  auto attempt = std::async(std::launch::async, [&] {
    trying.set_value();
    return cras_client_connect_timeout(client, 3000);
  });
  trying.get_future().wait();
  StartServer();
  EXPECT_EQ(attempt.get(), 0);
  cras_client_destroy(client);
}

TEST_F(CrasClientTest, PlaybackCallbacksArePacedAndLandInTheWav) {
  TempDir out;
  ServerOptions o;
  o.playback_dir = out.path();
  StartServer(o);
  cras_client* client = Connect(CRAS_PLAYBACK);
  StreamProbe probe;
  // 480 frames at 48000 Hz: one callback every 10 ms.
  Stream s = AddStream(client, CRAS_STREAM_OUTPUT, 48000, 2, 480, &probe);
  ASSERT_EQ(s.add_result, 0);
  ASSERT_TRUE(WaitCalls(probe, 30));
  Release(client, s, &probe);
  ASSERT_TRUE(server_->WaitFor(
      [](const std::vector<StreamInfo>& t) { return t.size() == 1 && !t[0].active; }));

  std::lock_guard<std::mutex> lock(probe.mutex);
  for (size_t f : probe.frames_asked) EXPECT_EQ(f, 480u);
  // Paced by the clock: the first two callbacks fill the two-period buffer at once, then one
  // follows per period: never sooner, and later only by what the machine holds them up.
  const auto span = probe.calls.back() - probe.calls.front();
  const auto expected = std::chrono::milliseconds(10) * (probe.calls.size() - 2);
  EXPECT_GT(span, expected - std::chrono::milliseconds(15));
  EXPECT_LT(span, expected + kLoadedMachine);

  const StreamInfo info = server_->Streams()[0];
  EXPECT_EQ(info.direction, 0u);
  EXPECT_EQ(info.rate, 48000u);
  EXPECT_EQ(info.channels, 2u);
  EXPECT_EQ(info.cb_threshold, 480u);
  EXPECT_EQ(info.buffer_frames, 960u);
  EXPECT_EQ(info.client_type, 5u);
  cras_server::WavData wav;
  ASSERT_TRUE(cras_server::ReadWav(info.wav_path, &wav));
  EXPECT_EQ(wav.rate, 48000u);
  EXPECT_EQ(wav.channels, 2u);
  // The file holds every sample the callbacks produced, in order; only the answer to a request
  // still in flight at the removal may be missing.
  ASSERT_LE(wav.samples.size(), probe.samples.size());
  EXPECT_GE(wav.samples.size() + 480 * 2, probe.samples.size());
  EXPECT_TRUE(std::equal(wav.samples.begin(), wav.samples.end(), probe.samples.begin()));
  EXPECT_EQ(info.frames * 2, wav.samples.size());
}

// A callback that hands out less than asked is not asked again for the rest: the short period
// goes out as it is, and the server asks again once its buffer has room.
TEST_F(CrasClientTest, ShortAnswersGoOutAsTheyAre) {
  TempDir out;
  ServerOptions o;
  o.playback_dir = out.path();
  StartServer(o);
  cras_client* client = Connect(CRAS_PLAYBACK);
  StreamProbe probe;
  probe.answer_divisor = 2;
  Stream s = AddStream(client, CRAS_STREAM_OUTPUT, 48000, 2, 480, &probe);
  ASSERT_EQ(s.add_result, 0);
  ASSERT_TRUE(WaitCalls(probe, 20));
  Release(client, s, &probe);
  ASSERT_TRUE(server_->WaitFor(
      [](const std::vector<StreamInfo>& t) { return t.size() == 1 && !t[0].active; }));
  const StreamInfo info = server_->Streams()[0];
  std::lock_guard<std::mutex> lock(probe.mutex);
  // Every ask is a request of the server, for a whole period.
  for (size_t f : probe.frames_asked) EXPECT_EQ(f, 480u);
  EXPECT_GE(probe.calls.size(), info.callbacks);
  EXPECT_LE(probe.calls.size(), info.callbacks + 1);
  EXPECT_EQ(info.frames, 240 * info.callbacks);
  cras_server::WavData wav;
  ASSERT_TRUE(cras_server::ReadWav(info.wav_path, &wav));
  ASSERT_LE(wav.samples.size(), probe.samples.size());
  EXPECT_TRUE(std::equal(wav.samples.begin(), wav.samples.end(), probe.samples.begin()));
}

// A period longer than one packet travels in pieces and reaches the other side whole.
TEST_F(CrasClientTest, PeriodsLongerThanAPacketArriveWhole) {
  TempDir out;
  ServerOptions o;
  o.playback_dir = out.path();
  o.tone_hz = 1000;
  o.tone_amplitude = 0.25;
  StartServer(o);
  constexpr size_t kThreshold = 20000;  // 80000 bytes of stereo: two packets
  for (CRAS_STREAM_DIRECTION dir : {CRAS_STREAM_OUTPUT, CRAS_STREAM_INPUT}) {
    SCOPED_TRACE(dir == CRAS_STREAM_OUTPUT ? "playback" : "capture");
    cras_client* client = Connect(dir == CRAS_STREAM_OUTPUT ? CRAS_PLAYBACK : CRAS_CAPTURE);
    StreamProbe probe;
    Stream s = AddStream(client, dir, 48000, 2, kThreshold, &probe);
    ASSERT_EQ(s.add_result, 0);
    ASSERT_TRUE(WaitCalls(probe, 3));
    Release(client, s, &probe);
    std::lock_guard<std::mutex> lock(probe.mutex);
    for (size_t f : probe.frames_asked) EXPECT_EQ(f, kThreshold);
    if (dir == CRAS_STREAM_OUTPUT) {
      const StreamInfo info = server_->Streams().at(0);
      ASSERT_TRUE(server_->WaitFor([](const std::vector<StreamInfo>& t) { return !t[0].active; }));
      EXPECT_EQ(server_->Streams()[0].frames % kThreshold, 0u);
      cras_server::WavData wav;
      ASSERT_TRUE(cras_server::ReadWav(info.wav_path, &wav));
      EXPECT_GE(wav.frames(), 2 * kThreshold);
      ASSERT_LE(wav.samples.size(), probe.samples.size());
      EXPECT_TRUE(std::equal(wav.samples.begin(), wav.samples.end(), probe.samples.begin()));
    } else {
      ASSERT_GE(probe.samples.size(), 3 * kThreshold * 2);
      for (size_t i = 0; i < probe.samples.size(); ++i) {
        const double v = 0.25 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i / 2) / 48000);
        ASSERT_EQ(probe.samples[i], static_cast<int16_t>(std::lrint(v * 32767.0))) << i;
      }
    }
  }
}

TEST_F(CrasClientTest, CaptureDeliversTheToneAtTheStreamRate) {
  ServerOptions o;
  o.tone_hz = 1000;
  o.tone_amplitude = 0.25;
  StartServer(o);
  cras_client* client = Connect(CRAS_CAPTURE);
  StreamProbe probe;
  Stream s = AddStream(client, CRAS_STREAM_INPUT, 16000, 1, 160, &probe);
  ASSERT_EQ(s.add_result, 0);
  ASSERT_TRUE(WaitCalls(probe, 10));
  Release(client, s, &probe);
  std::lock_guard<std::mutex> lock(probe.mutex);
  ASSERT_GE(probe.samples.size(), 1600u);
  for (size_t i = 0; i < probe.samples.size(); ++i) {
    const double v = 0.25 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0);
    ASSERT_EQ(probe.samples[i], static_cast<int16_t>(std::lrint(v * 32767.0))) << i;
  }
}

TEST_F(CrasClientTest, CaptureLoopsTheWavOverEveryChannel) {
  TempDir src;
  const std::string path = src.path() + "/in.wav";
  {
    cras_server::WavWriter w;
    ASSERT_TRUE(w.Open(path, 8000, 1));
    const int16_t samples[] = {1, -2, 3, -4, 5};
    ASSERT_TRUE(w.Append(samples, sizeof(samples)));
  }
  ServerOptions o;
  o.capture_wav = path;
  StartServer(o);
  cras_client* client = Connect(CRAS_CAPTURE);
  StreamProbe probe;
  Stream s = AddStream(client, CRAS_STREAM_INPUT, 8000, 2, 80, &probe);
  ASSERT_EQ(s.add_result, 0);
  ASSERT_TRUE(WaitCalls(probe, 2));
  Release(client, s, &probe);
  const int16_t expect[] = {1, -2, 3, -4, 5};
  std::lock_guard<std::mutex> lock(probe.mutex);
  for (size_t i = 0; i < probe.samples.size(); ++i)
    ASSERT_EQ(probe.samples[i], expect[(i / 2) % 5]) << i;
}

TEST_F(CrasClientTest, StreamsAreRefusedOnTheWrongSocketOrWithoutTheThread) {
  StartServer();
  cras_client* client = Connect(CRAS_PLAYBACK);
  StreamProbe probe;
  Stream s = AddStream(client, CRAS_STREAM_INPUT, 48000, 2, 480, &probe);
  EXPECT_EQ(s.add_result, -EINVAL);
  Release(client, s, &probe);

  cras_client* idle = nullptr;
  ASSERT_EQ(cras_client_create_with_type(&idle, CRAS_PLAYBACK), 0);
  ASSERT_EQ(cras_client_connect_timeout(idle, 1000), 0);
  EXPECT_EQ(cras_client_connected_wait(idle), -EINVAL);
  StreamProbe probe2;
  Stream s2 = AddStream(idle, CRAS_STREAM_OUTPUT, 48000, 2, 480, &probe2);
  EXPECT_EQ(s2.add_result, -EINVAL);
  Release(idle, s2, &probe2);
}

// A client speaking the wire directly asks for a capture stream whose period in bytes wraps
// around to 0 in 32 bits: the server refuses it and keeps serving.
TEST_F(CrasClientTest, ServerRefusesAPeriodThatWrapsAround) {
  StartServer();
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir_.path() + "/.cras_capture";
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  cras_protocol::Header h{};
  ASSERT_EQ(recv(fd, &h, sizeof(h), 0), static_cast<ssize_t>(sizeof(h)));
  ASSERT_EQ(h.type, cras_protocol::MessageType::kHello);
  struct {
    cras_protocol::Header h;
    cras_protocol::StreamSetup setup;
  } msg{};
  msg.h.type = cras_protocol::MessageType::kAddStream;
  msg.h.stream_id = 1;
  msg.setup = {.direction = CRAS_STREAM_INPUT,
               .format = SND_PCM_FORMAT_S16_LE,
               .rate = 48000,
               .channels = 4,
               .buffer_frames = 0x40000000u,
               .cb_threshold = 0x40000000u,  // × 4 channels × 2 bytes = 2^33
               .stream_type = 0,
               .client_type = 5,
               .flags = 0};
  ASSERT_EQ(send(fd, &msg, sizeof(msg), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(msg)));
  ASSERT_EQ(recv(fd, &h, sizeof(h), 0), static_cast<ssize_t>(sizeof(h)));
  EXPECT_EQ(h.type, cras_protocol::MessageType::kStreamAdded);
  EXPECT_EQ(h.result, -EINVAL);
  close(fd);
  EXPECT_TRUE(server_->Streams().empty());
  // Still serving.
  cras_client* client = Connect(CRAS_CAPTURE);
  StreamProbe probe;
  Stream s = AddStream(client, CRAS_STREAM_INPUT, 48000, 2, 480, &probe);
  ASSERT_EQ(s.add_result, 0);
  EXPECT_TRUE(WaitCalls(probe, 2));
  Release(client, s, &probe);
}

// A server of the test's own, speaking the wire directly: it greets one client, accepts its
// streams and sends whatever packets the test gives it.
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::string& dir) : path_(dir + "/.cras_capture") {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    greeter_ = std::thread([this] {
      conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      Send(Header(cras_protocol::MessageType::kHello, 0, 0, 0, 0));
    });
  }
  ~ScriptedServer() {
    if (greeter_.joinable()) greeter_.join();
    if (conn_ >= 0) close(conn_);
    close(listener_);
    unlink(path_.c_str());
  }

  static cras_protocol::Header Header(cras_protocol::MessageType type, uint32_t id, uint32_t frames,
                                      uint32_t offset, uint32_t total) {
    return cras_protocol::Header{.type = type,
                                 .stream_id = id,
                                 .frames = frames,
                                 .result = 0,
                                 .offset = offset,
                                 .total = total};
  }

  // Answers the client's next add-stream with success; call while the client adds it.
  void AcceptStream() {
    if (greeter_.joinable()) greeter_.join();
    uint8_t buf[256];
    ASSERT_GT(recv(conn_, buf, sizeof(buf), 0), 0);
    cras_protocol::Header added;
    memcpy(&added, buf, sizeof(added));
    Send(Header(cras_protocol::MessageType::kStreamAdded, added.stream_id, 0, 0, 0));
  }

  void Send(const cras_protocol::Header& h, const std::vector<int16_t>& samples = {}) {
    std::vector<uint8_t> packet(sizeof(h) + samples.size() * sizeof(int16_t));
    memcpy(packet.data(), &h, sizeof(h));
    if (!samples.empty()) {
      memcpy(packet.data() + sizeof(h), samples.data(), samples.size() * sizeof(int16_t));
    }
    ASSERT_EQ(send(conn_, packet.data(), packet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(packet.size()));
  }
  void SendEmpty() { ASSERT_EQ(send(conn_, "", 0, MSG_NOSIGNAL), 0); }

 private:
  const std::string path_;
  int listener_ = -1;
  int conn_ = -1;
  std::thread greeter_;
};

// An empty packet from the server is not a hang-up: the connection and its streams go on.
TEST_F(CrasClientTest, EmptyPacketIsNotAHangUp) {
  ScriptedServer server(dir_.path());
  cras_client* client = Connect(CRAS_CAPTURE);
  StreamProbe probe;
  std::thread accept([&] { server.AcceptStream(); });
  Stream s = AddStream(client, CRAS_STREAM_INPUT, 48000, 2, 4, &probe);
  accept.join();
  ASSERT_EQ(s.add_result, 0);
  server.SendEmpty();
  server.Send(ScriptedServer::Header(cras_protocol::MessageType::kCaptured, s.id, 4, 0, 4),
              {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(WaitCalls(probe, 1));
  EXPECT_EQ(cras_client_connected_wait(client), 0);
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_TRUE(probe.errors.empty());
    EXPECT_EQ(probe.samples, (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  Release(client, s, &probe);
}

// The pieces of a captured period say where they go; the client believes none of it. A piece
// that does not fit the period it claims, or the stream's period, is dropped with the rest of
// its period (and nothing is written outside the period), and the next whole period arrives as
// sent. The first case is a piece whose offset lies past its period's end: 16384 - 100 wraps
// around in 32 bits.
TEST_F(CrasClientTest, CapturedPiecesThatDoNotFitArePassedOver) {
  constexpr uint32_t kThreshold = 20000;  // stereo: 80000 bytes, more than one packet
  constexpr uint32_t kPiece = 16384;      // frames of a full packet
  struct Piece {
    uint32_t frames, offset, total;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"offset past the period's end", {{kPiece, 0, kThreshold}, {kPiece, kPiece, 100}}},
      {"piece runs past the period's end", {{kPiece, 0, kThreshold}, {kPiece, kPiece, 30000}}},
      {"period longer than the stream's", {{kPiece, 0, kThreshold + 1}, {3617, kPiece, 30000}}},
      {"piece longer than its period", {{kPiece, 0, 100}}},
      {"a piece missing", {{kPiece, 0, kThreshold}, {100, kPiece + 1, kThreshold}}},
      {"a piece that starts nowhere", {{100, 4000000000u, 4000000100u}}},
  };
  auto period = [](int16_t first, uint32_t frames) {
    std::vector<int16_t> v(frames * 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(first + i);
    return v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(dir_.path());
    cras_client* client = Connect(CRAS_CAPTURE);
    StreamProbe probe;
    std::thread accept([&] { server.AcceptStream(); });
    Stream s = AddStream(client, CRAS_STREAM_INPUT, 48000, 2, kThreshold, &probe);
    accept.join();
    ASSERT_EQ(s.add_result, 0);
    for (const Piece& p : c.pieces) {
      server.Send(ScriptedServer::Header(cras_protocol::MessageType::kCaptured, s.id, p.frames,
                                         p.offset, p.total),
                  period(-7, p.frames));
    }
    // Then a whole period in two pieces.
    const std::vector<int16_t> whole = period(1, kThreshold);
    server.Send(
        ScriptedServer::Header(cras_protocol::MessageType::kCaptured, s.id, kPiece, 0, kThreshold),
        std::vector<int16_t>(whole.begin(), whole.begin() + kPiece * 2));
    server.Send(ScriptedServer::Header(cras_protocol::MessageType::kCaptured, s.id,
                                       kThreshold - kPiece, kPiece, kThreshold),
                std::vector<int16_t>(whole.begin() + kPiece * 2, whole.end()));
    ASSERT_TRUE(WaitCalls(probe, 1));
    Release(client, s, &probe);
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_EQ(probe.frames_asked, std::vector<size_t>{kThreshold});
    EXPECT_TRUE(probe.samples == whole);
  }
}

TEST_F(CrasClientTest, RemoveWaitsForARunningCallbackAndNoneFollows) {
  StartServer();
  cras_client* client = Connect(CRAS_PLAYBACK);
  StreamProbe probe;
  Stream s = AddStream(client, CRAS_STREAM_OUTPUT, 48000, 2, 96, &probe);
  ASSERT_EQ(s.add_result, 0);
  ASSERT_TRUE(WaitCalls(probe, 1));
  probe.block_ms = 50;
  // Wait for a callback to be inside its sleep, then remove.
  while (!probe.in_callback) std::this_thread::yield();
  EXPECT_EQ(cras_client_rm_stream(client, s.id), 0);
  EXPECT_FALSE(probe.in_callback.load());
  probe.removed = true;
  EXPECT_EQ(cras_client_rm_stream(client, s.id), -ENOENT);
  s.add_result = -1;  // already removed
  Release(client, s, &probe);
  EXPECT_EQ(probe.calls_after_removal.load(), 0);
}

TEST_F(CrasClientTest, LosingTheServerReportsAStreamError) {
  StartServer();
  cras_client* client = Connect(CRAS_PLAYBACK);
  StreamProbe probe;
  Stream s = AddStream(client, CRAS_STREAM_OUTPUT, 48000, 2, 480, &probe);
  ASSERT_EQ(s.add_result, 0);
  ASSERT_TRUE(WaitCalls(probe, 2));
  server_->DropClients();
  {
    std::unique_lock<std::mutex> lock(probe.mutex);
    ASSERT_TRUE(probe.changed.wait_for(lock, std::chrono::seconds(5),
                                       [&] { return !probe.errors.empty(); }));
    EXPECT_EQ(probe.errors, std::vector<int>{EPIPE});
  }
  EXPECT_EQ(cras_client_connected_wait(client), -ENOTCONN);
  Release(client, s, &probe);
}

TEST_F(CrasClientTest, ManyClientsStartAndStopCleanly) {
  StartServer();
  for (int round = 0; round < 10; ++round) {
    cras_client* client = Connect(round % 2 ? CRAS_CAPTURE : CRAS_PLAYBACK);
    StreamProbe probe;
    Stream s =
        AddStream(client, round % 2 ? CRAS_STREAM_INPUT : CRAS_STREAM_OUTPUT, 8000, 1, 8, &probe);
    ASSERT_EQ(s.add_result, 0);
    ASSERT_TRUE(WaitCalls(probe, 1));
    Release(client, s, &probe);
  }
  EXPECT_TRUE(server_->WaitFor([](const std::vector<StreamInfo>& t) {
    if (t.size() != 10) return false;
    for (const StreamInfo& i : t)
      if (i.active) return false;
    return true;
  }));
}

}  // namespace
