// What a server sends, fed to the CRAS client library on a live connection. The client has
// capture streams whose periods take one, two and three packets, two playback streams and a
// removed stream; the input (cras_fuzz_input.h) is a sequence of server operations, each framed
// by this target around its fuzzed fields. Captured samples follow a pattern by their place in
// the period, so the capture callback checks that every period it is handed was put together
// from the right pieces in the right places, and no longer than the stream's period. The input
// ends with a request of the target's own: once it is answered, the library has handled
// everything before it.

#include <cras_client.h>
#include <cras_protocol.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cras_fuzz_input.h"

using cras_fuzz::MakeHeader;
using cras_protocol::Header;
using cras_protocol::MessageType;

namespace {

// The frames of the last answer read back on the target's own playback stream: each input's
// closing request asks for a number of frames of its own.
std::mutex gAnswerMutex;
std::condition_variable gAnswered;
uint32_t gLastSyncAnswer = 0;
std::atomic<uint64_t> gSink{0};

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "cras_client_fuzzer: %s\n", what);
  abort();
}

struct StreamConfig {
  CRAS_STREAM_DIRECTION direction;
  size_t channels;
  size_t threshold;
};

constexpr StreamConfig kConfigs[] = {
    {CRAS_STREAM_INPUT, 2, 20000},   // kCaptureLong
    {CRAS_STREAM_INPUT, 1, 240},     // kCaptureShort
    {CRAS_STREAM_INPUT, 8, 9000},    // kCaptureWide
    {CRAS_STREAM_OUTPUT, 2, 1056},   // kPlayback
    {CRAS_STREAM_OUTPUT, 2, 20000},  // kPlaybackLong
    {CRAS_STREAM_INPUT, 2, 480},     // kRemoved
};
constexpr StreamConfig kSyncConfig = {CRAS_STREAM_OUTPUT, 2, 1056};

// The most frames one callback of the stream may see: its period, or a packet's worth for
// periods that fit one packet.
size_t MaxCallbackFrames(const StreamConfig& c) {
  return std::max(c.threshold, cras_protocol::FramesPerPacket(c.channels * 2));
}

// The sample pattern for one frame size, long enough that any packet's samples are one piece
// of it.
class Pattern {
 public:
  explicit Pattern(size_t frame_bytes) : frame_bytes_(frame_bytes), bytes_(kFrames * frame_bytes) {
    for (size_t i = 0; i < bytes_.size(); ++i) {
      bytes_[i] = cras_fuzz::SampleByte(i / frame_bytes, i % frame_bytes);
    }
  }
  // The samples of frames from frame `first` of a period on.
  const uint8_t* From(uint64_t first) const {
    return bytes_.data() + (first % cras_fuzz::kPatternFrames) * frame_bytes_;
  }
  // How many frames From() may give.
  static constexpr size_t kMaxFrames = cras_fuzz::kMaxRawPacket + 1;

 private:
  static constexpr size_t kFrames = cras_fuzz::kPatternFrames + kMaxFrames;
  const size_t frame_bytes_;
  std::vector<uint8_t> bytes_;
};

const Pattern& PatternFor(size_t frame_bytes) {
  static const Pattern* const patterns[] = {new Pattern(2), new Pattern(4), new Pattern(16)};
  return *patterns[frame_bytes == 2 ? 0 : frame_bytes == 4 ? 1 : 2];
}

struct StreamState {
  const StreamConfig config;
  const size_t frame_bytes = config.channels * 2;
};

int Capture(cras_client*, cras_stream_id_t, uint8_t* samples, size_t frames, const timespec*,
            void* arg) {
  const auto* stream = static_cast<const StreamState*>(arg);
  if (frames > MaxCallbackFrames(stream->config))
    Fail("a captured period longer than the stream's");
  if (memcmp(samples, PatternFor(stream->frame_bytes).From(0), frames * stream->frame_bytes) != 0) {
    Fail("a captured period put together wrongly");
  }
  gSink += frames;
  return static_cast<int>(frames);
}

int Playback(cras_client*, cras_stream_id_t, uint8_t* samples, size_t frames, const timespec*,
             void* arg) {
  const auto* stream = static_cast<const StreamState*>(arg);
  if (frames > MaxCallbackFrames(stream->config)) Fail("asked for more than the stream's period");
  memset(samples, 1, frames * stream->frame_bytes);
  return static_cast<int>(frames);
}

int Error(cras_client*, cras_stream_id_t, int, void*) { return 0; }

class Harness {
 public:
  Harness() {
    // Only while the client connects: the socket and its directory go once it has.
    const char* base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/cras_fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
    const std::string dir = tmpl;
    setenv(CRAS_SOCKET_DIR_ENV, dir.c_str(), 1);
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", dir.c_str(), CRAS_CAPTURE_SOCKET_FILE);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 16) != 0) {
      Fail("bind");
    }
    if (cras_client_create_with_type(&client_, CRAS_CAPTURE) != 0) Fail("client");
    std::thread greet([&] {
      conn_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      Send(Packet(MakeHeader(MessageType::kHello, 0)));
    });
    if (cras_client_connect_timeout(client_, 2000) != 0) Fail("connect");
    greet.join();
    close(listener);
    unlink(addr.sun_path);
    rmdir(dir.c_str());
    if (cras_client_run_thread(client_) != 0) Fail("thread");
    for (size_t s = 0; s <= cras_fuzz::kRemoved; ++s) {
      streams_.push_back(std::make_unique<StreamState>(StreamState{.config = kConfigs[s]}));
      ids_[s] = Add(streams_.back().get());
    }
    if (cras_client_rm_stream(client_, ids_[cras_fuzz::kRemoved]) != 0) Fail("remove");
    Receive();  // the removal
    ids_[cras_fuzz::kNoStream] = 0;
    ids_[cras_fuzz::kUnknown] = 0x7fff0001;
    // Its id is below kStreamCount, which raw packets map to the streams above: no input
    // reaches it.
    streams_.push_back(std::make_unique<StreamState>(StreamState{.config = kSyncConfig}));
    sync_id_ = Add(streams_.back().get());
    // Reads the library's answers as they come, so that it never waits on us.
    std::thread([this] {
      std::vector<uint8_t> buf(cras_protocol::kMaxPacket);
      for (;;) {
        const ssize_t n = recv(conn_, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        if (static_cast<size_t>(n) < sizeof(Header)) continue;
        Header h;
        memcpy(&h, buf.data(), sizeof(h));
        if (h.type == MessageType::kData && h.stream_id == sync_id_) {
          std::lock_guard<std::mutex> lock(gAnswerMutex);
          gLastSyncAnswer = h.frames;
          gAnswered.notify_all();
        }
      }
    }).detach();
  }

  void Run(const uint8_t* data, size_t size);

 private:
  // Reads the input's fields; past its end they read as 0.
  struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t U8() { return at < size ? data[at++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
    std::string Bytes(size_t n) {
      n = std::min(n, size - at);
      std::string out(reinterpret_cast<const char*>(data) + at, n);
      at += n;
      return out;
    }
  };

  static std::string Packet(const Header& h) { return cras_fuzz::Packet(h); }

  void Send(const std::string& packet) { Send(packet.data(), packet.size()); }
  void Send(const void* packet, size_t size) { send(conn_, packet, size, MSG_NOSIGNAL); }

  std::string Receive() {
    std::string buf(cras_protocol::kMaxPacket, '\0');
    const ssize_t n = recv(conn_, buf.data(), buf.size(), 0);
    if (n < static_cast<ssize_t>(sizeof(Header))) Fail("no packet from the client");
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  cras_stream_id_t Add(StreamState* stream) {
    const StreamConfig& config = stream->config;
    cras_audio_format* format =
        cras_audio_format_create(SND_PCM_FORMAT_S16_LE, 48000, config.channels);
    cras_stream_params* params = cras_client_stream_params_create(
        config.direction, 2 * config.threshold, config.threshold, 0, CRAS_STREAM_TYPE_DEFAULT, 0,
        stream, config.direction == CRAS_STREAM_INPUT ? Capture : Playback, Error, format);
    cras_stream_id_t id = 0;
    std::thread answer([this] {
      Header h;
      memcpy(&h, Receive().data(), sizeof(h));
      Send(Packet(MakeHeader(MessageType::kStreamAdded, h.stream_id)));
    });
    if (cras_client_add_stream(client_, &id, params) != 0) Fail("add stream");
    answer.join();
    // The library keeps its own copy.
    cras_client_stream_params_destroy(params);
    cras_audio_format_destroy(format);
    return id;
  }

  static size_t FrameBytes(uint8_t stream) {
    return stream < std::size(kConfigs) ? kConfigs[stream].channels * 2 : 4;
  }

  // Sends a captured packet whose header says what the fields say, with `payload_frames`
  // frames (at most a packet's worth) and `extra` bytes of samples from its offset on.
  void SendCaptured(uint8_t stream, uint32_t frames, uint32_t offset, uint32_t total,
                    size_t payload_frames, size_t extra) {
    const size_t frame_bytes = FrameBytes(stream);
    payload_frames = std::min(payload_frames, cras_protocol::FramesPerPacket(frame_bytes));
    extra = std::min(extra, cras_protocol::kMaxPayload - payload_frames * frame_bytes);
    const Header h = MakeHeader(MessageType::kCaptured, ids_[stream], frames, 0, offset, total);
    memcpy(packet_.data(), &h, sizeof(h));
    const size_t bytes = payload_frames * frame_bytes + extra;
    memcpy(packet_.data() + sizeof(h), PatternFor(frame_bytes).From(offset), bytes);
    Send(packet_.data(), sizeof(h) + bytes);
  }

  std::vector<std::unique_ptr<StreamState>> streams_;
  std::vector<uint8_t> packet_ = std::vector<uint8_t>(cras_fuzz::kMaxRawPacket + 16);
  cras_client* client_ = nullptr;
  int conn_ = -1;  // the server's end of the client's connection
  cras_stream_id_t ids_[cras_fuzz::kStreamCount] = {};
  cras_stream_id_t sync_id_ = 0;  // the target's own playback stream
  uint32_t sync_frames_ = 0;      // frames the last closing request asked for
};

void Harness::Run(const uint8_t* data, size_t size) {
  Reader in{data, size};
  while (in.more()) {
    switch (in.U8() % cras_fuzz::kOpCount) {
      case cras_fuzz::kRaw: {
        std::string packet = in.Bytes(std::min<size_t>(in.U16(), cras_fuzz::kMaxRawPacket));
        if (packet.size() >= sizeof(Header)) {
          Header h;
          memcpy(&h, packet.data(), sizeof(h));
          // Small ids name the client's streams.
          uint8_t stream = cras_fuzz::kUnknown;
          if (h.stream_id < cras_fuzz::kStreamCount) {
            stream = static_cast<uint8_t>(h.stream_id);
            h.stream_id = ids_[stream];
          }
          memcpy(packet.data(), &h, sizeof(h));
          if (h.type == MessageType::kCaptured && packet.size() > sizeof(h)) {
            // The samples follow the pattern from the offset the header gives.
            const size_t frame_bytes = FrameBytes(stream);
            const size_t bytes = packet.size() - sizeof(h);
            memcpy(packet.data() + sizeof(h), PatternFor(frame_bytes).From(h.offset), bytes);
          }
        }
        Send(packet);
        break;
      }
      case cras_fuzz::kPiece: {
        const uint8_t stream = in.U8() % cras_fuzz::kStreamCount;
        const uint32_t frames = in.U32();
        const uint32_t offset = in.U32();
        const uint32_t total = in.U32();
        const uint16_t payload_frames = in.U16();
        const uint8_t extra = in.U8() % FrameBytes(stream);
        SendCaptured(stream, frames, offset, total, payload_frames, extra);
        break;
      }
      case cras_fuzz::kPeriod: {
        const uint8_t stream = in.U8() % cras_fuzz::kStreamCount;
        const uint32_t total = in.U32();
        const size_t per_packet = cras_protocol::FramesPerPacket(FrameBytes(stream));
        const uint16_t piece_frames = in.U16();
        const size_t piece =
            piece_frames == 0 ? per_packet : std::min<size_t>(piece_frames, per_packet);
        uint32_t offset = 0;
        for (size_t n = 0; n < cras_fuzz::kMaxPeriodPieces && (n == 0 || offset < total); ++n) {
          const uint32_t frames = static_cast<uint32_t>(std::min<size_t>(piece, total - offset));
          SendCaptured(stream, frames, offset, total, frames, 0);
          offset += frames;
        }
        break;
      }
      case cras_fuzz::kRequest: {
        const uint8_t stream = in.U8() % cras_fuzz::kStreamCount;
        Send(Packet(MakeHeader(MessageType::kRequestData, ids_[stream], in.U16())));
        break;
      }
      case cras_fuzz::kError: {
        const uint8_t stream = in.U8() % cras_fuzz::kStreamCount;
        Send(Packet(MakeHeader(MessageType::kStreamError, ids_[stream], 0,
                               static_cast<int32_t>(in.U32()))));
        break;
      }
      case cras_fuzz::kAdded: {
        const uint32_t id = in.U32();
        Send(Packet(MakeHeader(MessageType::kStreamAdded, id, 0, static_cast<int32_t>(in.U32()))));
        break;
      }
      case cras_fuzz::kEmpty:
        Send(std::string());
        break;
      case cras_fuzz::kShort:
        Send(in.Bytes(in.U8() % sizeof(Header)));
        break;
    }
  }
  // A request of the target's own: once it is answered, the library has handled everything
  // before it. An answer may be dropped (the library gives up on a server that does not read
  // for a while, and the input may have asked for a lot), so the request is repeated now and
  // then; a library that answers none of them for 10 s has stopped.
  sync_frames_ = sync_frames_ % 1000 + 1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Send(Packet(MakeHeader(MessageType::kRequestData, sync_id_, sync_frames_)));
    std::unique_lock<std::mutex> lock(gAnswerMutex);
    if (gAnswered.wait_for(lock, std::chrono::milliseconds(500),
                           [&] { return gLastSyncAnswer == sync_frames_; })) {
      return;
    }
    if (std::chrono::steady_clock::now() > give_up) Fail("the library stopped answering");
  }
}

Harness& harness() {
  static Harness* h = new Harness();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness().Run(data, size);
  return 0;
}
