// Packets a server could send, fed to the CRAS client library: each input is cut into packets
// (a 2-byte length before each), sent on the connection of a client that has a capture stream
// with a period longer than one packet and a playback stream, and followed by a data request
// whose answer shows that the library has handled them all.

#include <cras_client.h>
#include <cras_protocol.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

using cras_protocol::Header;
using cras_protocol::MessageType;

namespace {

constexpr size_t kCaptureThreshold = 20000;  // stereo: 80000 bytes, two packets

std::atomic<uint64_t> gAnswers{0};  // complete playback answers read back
std::atomic<uint64_t> gSink{0};

int Capture(cras_client*, cras_stream_id_t, uint8_t* samples, size_t frames, const timespec*,
            void*) {
  if (frames > kCaptureThreshold) abort();
  uint64_t sum = 0;
  for (size_t i = 0; i < frames * 4; ++i) sum += samples[i];  // every byte handed over is read
  gSink += sum;
  return static_cast<int>(frames);
}

int Playback(cras_client*, cras_stream_id_t, uint8_t* samples, size_t frames, const timespec*,
             void*) {
  memset(samples, 1, frames * 4);
  return static_cast<int>(frames);
}

int Error(cras_client*, cras_stream_id_t, int, void*) { return 0; }

struct Harness {
  int conn = -1;  // the server's end of the client's connection
  cras_client* client = nullptr;
  cras_stream_id_t capture = 0, playback = 0;

  void Fail(const char* what) {
    fprintf(stderr, "harness: %s\n", what);
    abort();
  }

  // Answers the client's next add-stream.
  void AcceptStream() {
    uint8_t buf[cras_protocol::kMaxPacket];
    if (recv(conn, buf, sizeof(buf), 0) < static_cast<ssize_t>(sizeof(Header))) Fail("no stream");
    Header h;
    memcpy(&h, buf, sizeof(h));
    Header reply{.type = MessageType::kStreamAdded,
                 .stream_id = h.stream_id,
                 .frames = 0,
                 .result = 0,
                 .offset = 0,
                 .total = 0};
    send(conn, &reply, sizeof(reply), MSG_NOSIGNAL);
  }

  cras_stream_id_t Add(CRAS_STREAM_DIRECTION dir, size_t threshold, cras_playback_cb_t cb) {
    cras_audio_format* format = cras_audio_format_create(SND_PCM_FORMAT_S16_LE, 48000, 2);
    cras_stream_params* params = cras_client_stream_params_create(
        dir, 2 * threshold, threshold, 0, CRAS_STREAM_TYPE_DEFAULT, 0, nullptr, cb, Error, format);
    cras_stream_id_t id = 0;
    std::thread answer([this] { AcceptStream(); });
    if (cras_client_add_stream(client, &id, params) != 0) Fail("add stream");
    answer.join();
    // The library keeps its own copy.
    cras_client_stream_params_destroy(params);
    cras_audio_format_destroy(format);
    return id;
  }

  Harness() {
    char tmpl[] = "/tmp/cras_fuzz.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv(CRAS_SOCKET_DIR_ENV, dir.c_str(), 1);
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", dir.c_str(), CRAS_CAPTURE_SOCKET_FILE);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 16) != 0) {
      Fail("bind");
    }
    if (cras_client_create_with_type(&client, CRAS_CAPTURE) != 0) Fail("client");
    std::thread greet([&] {
      conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      Header hello{.type = MessageType::kHello,
                   .stream_id = 0,
                   .frames = 0,
                   .result = 0,
                   .offset = 0,
                   .total = 0};
      send(conn, &hello, sizeof(hello), MSG_NOSIGNAL);
    });
    if (cras_client_connect_timeout(client, 2000) != 0) Fail("connect");
    greet.join();
    close(listener);
    unlink(addr.sun_path);
    rmdir(dir.c_str());
    cras_client_run_thread(client);
    capture = Add(CRAS_STREAM_INPUT, kCaptureThreshold, Capture);
    playback = Add(CRAS_STREAM_OUTPUT, 1056, Playback);
    // Reads the library's answers as they come, so that it never waits on us.
    std::thread([this] {
      uint8_t buf[cras_protocol::kMaxPacket];
      for (;;) {
        const ssize_t n = recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) return;
        if (static_cast<size_t>(n) < sizeof(Header)) continue;
        Header h;
        memcpy(&h, buf, sizeof(h));
        if (h.type == MessageType::kData && h.offset + h.frames >= h.total) gAnswers++;
      }
    }).detach();
  }
};

Harness& harness() {
  static Harness* h = new Harness();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  // Answers are counted from before the first packet goes out.
  const uint64_t before = gAnswers;
  uint64_t requests = 0;
  std::string packet;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t len = std::min<size_t>((data[at] | data[at + 1] << 8), cras_protocol::kMaxPacket);
    at += 2;
    packet.assign(reinterpret_cast<const char*>(data) + at, std::min(len, size - at));
    at += packet.size();
    if (packet.size() >= sizeof(Header)) {
      Header hdr;
      memcpy(&hdr, packet.data(), sizeof(hdr));
      // Ids the client knows, now and then.
      if (hdr.stream_id % 4 == 0) {
        hdr.stream_id = h.capture;
      } else if (hdr.stream_id % 4 == 1) {
        hdr.stream_id = h.playback;
      }
      if (hdr.type == MessageType::kRequestData) {
        hdr.frames %= 256;  // small answers: the reader never falls behind
        if (hdr.stream_id == h.playback) ++requests;
      }
      memcpy(packet.data(), &hdr, sizeof(hdr));
    }
    send(h.conn, packet.data(), packet.size(), MSG_NOSIGNAL);
  }
  // A request of our own: once it is answered, so is everything sent before it.
  const uint64_t expected = before + requests + 1;
  Header sync{.type = MessageType::kRequestData,
              .stream_id = h.playback,
              .frames = 1,
              .result = 0,
              .offset = 0,
              .total = 0};
  send(h.conn, &sync, sizeof(sync), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gAnswers < expected) {
    if (std::chrono::steady_clock::now() > deadline) {
      fprintf(stderr, "the library stopped answering (%llu of %llu answers)\n",
              (unsigned long long)gAnswers.load(), (unsigned long long)expected);
      abort();
    }
    std::this_thread::yield();
  }
  return 0;
}
