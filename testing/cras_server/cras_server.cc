/*
 * Implements a single-threaded test server for the CRAS protocol over two seqpacket Unix sockets,
 * one for playback and one for capture. Start binds the listeners and an eventfd, then runs
 * Impl::Loop on its own thread. Each pass of the loop runs the period deadlines that are due,
 * polls the wake descriptor, the listeners and the clients, then accepts, reads and dispatches
 * packets. Progress goes into a StreamInfo table guarded by the mutex, which test threads read
 * through Streams, WaitFor and WaitForClients. Clients and streams are touched only by the loop
 * thread; other threads reach it through flags under the mutex and a write to the eventfd.
 */
#include "cras_server.h"

#include <cras_client.h>
#include <cras_protocol.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

namespace cras_server {

using cras_protocol::Header;
using cras_protocol::MessageType;
using cras_protocol::StreamSetup;

namespace {

// Deadlines are compared against the monotonic clock, so changes to the wall clock never move the
// pacing.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Owns one descriptor and is move-only, because the user-declared move constructor deletes the
// copies. A moved-from Fd holds -1, so each descriptor is closed exactly once, by reset or by the
// destructor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The self-move guard matters: without it, reset would close the very descriptor that is about
  // to be kept.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Per-stream state, owned by the loop thread. For playback, level always equals received minus
// played, because the frames are added to both in OnData and taken from both in RunDeadline.
struct ServerStream {
  size_t info_index;  // into the stream table
  uint32_t client_id;
  StreamSetup setup;
  // This is channels times two, since only S16_LE streams pass StreamSetupIsServable.
  size_t frame_bytes;
  int64_t start_ns;
  uint64_t periods = 0;      // deadlines handled so far
  uint64_t outstanding = 0;  // playback frames requested and not yet answered
  uint64_t answered = 0;     // playback frames of the current answer received so far
  int waiting = 0;           // playback: deadlines passed since the current request
  uint64_t level = 0;        // playback frames buffered, waiting to be played
  uint64_t received = 0;     // playback frames received since the stream started
  uint64_t played = 0;       // playback frames played out of the buffer
  bool started = false;      // playback: the first frames have arrived
  uint64_t phase = 0;        // capture: frames generated so far
  std::unique_ptr<WavWriter> wav;

  // This is the due time of the next unhandled period. Example: start 0, periods 2, cb_threshold
  // 480, rate 48000 gives 960 frames, which is 20 ms after the start.
  int64_t Deadline() const {
    return PeriodDeadlineNs(start_ns, periods, setup.cb_threshold, setup.rate);
  }
};

// The kind of a connection is fixed by the listener that accepted it. outbox_bytes is the sum of
// the queued packet sizes, and the capture over-run check reads it.
struct Client {
  Fd fd;
  uint32_t conn_type;  // CRAS_PLAYBACK or CRAS_CAPTURE
  std::vector<ServerStream> streams;
  // Packets the socket had no room for yet, in order; sent as it drains.
  std::deque<std::vector<uint8_t>> outbox;
  size_t outbox_bytes = 0;
};

}  // namespace

// periods is 64-bit, so the multiplication is done in 64 bits.
int64_t PeriodDeadlineNs(int64_t start_ns, uint64_t periods, uint32_t frames_per_period,
                         uint32_t rate) {
  // Whole seconds and the rest apart: frames × 10^9 would overflow within days of playback.
  const uint64_t frames = periods * frames_per_period;
  // Example: 144240 frames at 48000 Hz gives 3 × 10^9 plus 240 × 10^9 / 48000, which is 3005000000
  // ns.
  const uint64_t ns = frames / rate * 1000000000ull + frames % rate * 1000000000ull / rate;
  return start_ns + static_cast<int64_t>(ns);
}

bool StreamSetupIsServable(uint32_t direction, uint32_t format, uint32_t rate, uint32_t channels,
                           uint32_t cb_threshold, uint32_t buffer_frames) {
  if ((direction != CRAS_STREAM_OUTPUT && direction != CRAS_STREAM_INPUT) ||
      format != SND_PCM_FORMAT_S16_LE || rate == 0 || rate > 384000 || channels == 0 ||
      channels > cras_protocol::kMaxChannels || cb_threshold == 0) {
    return false;
  }
  // frame_bytes is 64-bit, so cb_threshold * frame_bytes is also computed in 64 bits. Using the
  // larger of buffer_frames and cb_threshold gives the same room that RequestMore works with.
  const uint64_t frame_bytes = uint64_t{channels} * 2;
  const uint64_t buffer = std::max(buffer_frames, cb_threshold);
  return cb_threshold * frame_bytes <= cras_protocol::kMaxPeriodBytes &&
         buffer * frame_bytes <= kMaxStreamBufferBytes;
}

// Shared between the owning CrasServer and its loop thread. The members above the mutex are set up
// in Start and not changed after the thread begins.
struct CrasServer::Impl {
  const ServerOptions options;
  // Index 0 is playback and index 1 is capture; Accept uses the same index to choose conn_type.
  Fd listeners[2];  // playback, capture
  std::string socket_paths[2];
  // A write to this eventfd wakes ppoll, so the destructor and DropClients can make the loop look
  // at stop and drop_requests.
  Fd wake;
  std::thread thread;
  WavData capture_source;

  mutable std::mutex mutex;  // guards the stream table and the requests below
  mutable std::condition_variable changed;
  std::vector<StreamInfo> table;
  bool stop = false;
  // This mirrors clients.size() under the mutex, because only the loop thread may read the clients
  // vector.
  size_t client_count = 0;  // connections open
  // These are ticket counters: DropClients raises drop_requests, and the loop brings drops_done up
  // to it once the drop has been done.
  uint64_t drop_requests = 0;
  uint64_t drops_done = 0;

  // Loop-thread state.
  std::vector<Client> clients;
  // One buffer of kMaxPacket bytes is reused for every receive and every outgoing packet. A
  // received payload must therefore be used up before a reply is built in it.
  std::vector<uint8_t> packet;

  explicit Impl(const ServerOptions& o) : options(o), packet(cras_protocol::kMaxPacket) {}

  void Loop();
  void Accept(int which);
  bool ServeClient(Client& c);  // false: the client has gone
  void AddStream(Client& c, const Header& h, const StreamSetup& setup);
  void EndStream(ServerStream& s);
  void OnData(Client& c, const Header& h, size_t payload);
  void RunDeadline(Client& c, ServerStream& s);
  void RequestMore(Client& c, ServerStream& s);
  void FillCapture(ServerStream& s, int16_t* out, uint32_t frames);
  void DropAll();
  // Waiters are woken only when the count has actually changed.
  void CountClients() {
    std::lock_guard<std::mutex> lock(mutex);
    if (client_count == clients.size()) return;
    client_count = clients.size();
    changed.notify_all();
  }
  // Sends the first len bytes of `packet`, queueing them when the socket is full; false when
  // the connection failed.
  bool SendPacket(Client& c, size_t len);
  bool FlushOutbox(Client& c);

  // The index stays valid because the table only grows: entries are appended in AddStream and
  // never erased.
  template <typename F>
  void UpdateInfo(size_t index, F f) {
    std::lock_guard<std::mutex> lock(mutex);
    f(table[index]);
    changed.notify_all();
  }
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Messages are cut at 255 characters by vsnprintf, and nothing is written unless verbose is set.
void CrasServer::Impl::Log(const char* fmt, ...) {
  if (!options.verbose) return;
  va_list args;
  va_start(args, fmt);
  char line[256];
  vsnprintf(line, sizeof(line), fmt, args);
  va_end(args);
  fprintf(stderr, "cras_server: %s\n", line);
}

void CrasServer::Impl::Loop() {
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stop) break;
      // This is done under the lock because DropAll writes table entries and client_count.
      if (drops_done < drop_requests) {
        DropAll();
        drops_done = drop_requests;
        changed.notify_all();
      }
    }
    // Due deadlines first, then wait for the next one or for traffic.
    const int64_t now = NowNs();
    // A value of -1 means no stream is pending, so ppoll gets no time-out and waits only for
    // traffic or a wake-up.
    int64_t next = -1;
    for (Client& c : clients) {
      if (!options.run_streams) break;
      for (ServerStream& s : c.streams) {
        while (s.Deadline() <= now) RunDeadline(c, s);
        if (next < 0 || s.Deadline() < next) next = s.Deadline();
      }
    }
    fds.clear();
    // The order is fixed: wake at 0, the listeners at 1 and 2, then the clients from 3 in the
    // order of clients. The index arithmetic below relies on this.
    fds.push_back({.fd = wake.get(), .events = POLLIN, .revents = 0});
    fds.push_back({.fd = listeners[0].get(), .events = POLLIN, .revents = 0});
    fds.push_back({.fd = listeners[1].get(), .events = POLLIN, .revents = 0});
    for (Client& c : clients) {
      // POLLOUT is asked for only while packets are queued; otherwise a writable socket would wake
      // ppoll on every pass.
      const short events = c.outbox.empty() ? POLLIN : POLLIN | POLLOUT;
      fds.push_back({.fd = c.fd.get(), .events = events, .revents = 0});
    }
    timespec timeout;
    timespec* tp = nullptr;
    if (next >= 0) {
      // Clamped to zero because the deadline may already have passed while the streams above were
      // being run.
      const int64_t wait = std::max<int64_t>(0, next - NowNs());
      timeout = {.tv_sec = wait / 1000000000, .tv_nsec = wait % 1000000000};
      tp = &timeout;
    }
    // EINTR just starts another pass. Any other ppoll error ends the loop, which then drops every
    // client.
    if (ppoll(fds.data(), fds.size(), tp, nullptr) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      uint64_t v;
      // Reading resets the eventfd counter so that the next ppoll blocks again; the value itself
      // does not matter.
      ssize_t unused = read(wake.get(), &v, sizeof(v));
      (void)unused;
    }
    for (int i = 0; i < 2; ++i)
      if (fds[1 + i].revents != 0) Accept(i);
    // Clients accepted just now are not in fds; index only those that were.
    const size_t polled = fds.size() - 3;
    // Clients accepted during this pass are counted in the size but never set, so they stay in.
    std::vector<bool> gone(clients.size(), false);
    for (size_t i = 0; i < polled; ++i) {
      // A failed flush marks the client as gone, and the condition on the next line then skips
      // reading from it.
      if (fds[3 + i].revents & POLLOUT) gone[i] = !FlushOutbox(clients[i]);
      // POLLIN, POLLHUP and POLLERR all lead to ServeClient, where a recv of zero or an error
      // reports that the client is gone.
      if (!gone[i] && (fds[3 + i].revents & ~POLLOUT) != 0) gone[i] = !ServeClient(clients[i]);
    }
    // Erasing from the back keeps the indices of the entries still to be visited valid.
    for (size_t i = clients.size(); i-- > 0;) {
      if (!gone[i]) continue;
      for (ServerStream& s : clients[i].streams) EndStream(s);
      clients.erase(clients.begin() + static_cast<long>(i));
    }
    CountClients();
  }
  // The table may need updating after the loop ends, so DropAll runs here under the lock. It marks
  // every remaining stream inactive and closes all sockets before the thread returns.
  std::lock_guard<std::mutex> lock(mutex);
  DropAll();
  changed.notify_all();
}

void CrasServer::Impl::Accept(int which) {
  // A non-blocking socket keeps the single thread from ever stalling on one client.
  int fd = accept4(listeners[which].get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  Client c;
  c.fd = Fd(fd);
  c.conn_type = which == 0 ? CRAS_PLAYBACK : CRAS_CAPTURE;
  // The greeting is sent on a best-effort basis and its result is ignored. With greet off, the
  // client waits for a hello that never comes.
  if (options.greet) {
    Header h{.type = MessageType::kHello,
             .stream_id = 0,
             .frames = 0,
             .result = 0,
             .offset = 0,
             .total = 0};
    send(fd, &h, sizeof(h), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  Log("client connected on the %s socket", which == 0 ? "playback" : "capture");
  clients.push_back(std::move(c));
}

// Reads until EAGAIN, so every message that is already queued gets handled in one call. Each recv
// on a seqpacket socket returns one message.
bool CrasServer::Impl::ServeClient(Client& c) {
  for (;;) {
    ssize_t n = recv(c.fd.get(), packet.data(), packet.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      Log("client disconnected");
      return false;
    }
    // A message shorter than a header is skipped without any answer.
    if (static_cast<size_t>(n) < sizeof(Header)) continue;
    Header h;
    memcpy(&h, packet.data(), sizeof(h));
    switch (h.type) {
      case MessageType::kAddStream:
        // Returning false makes Loop erase the client, which closes its socket.
        if (options.add_stream == AddStreamAnswer::kHangUp) {
          Log("hanging up on a client adding a stream");
          return false;
        }
        // An add request without a full StreamSetup gets no reply at all.
        if (static_cast<size_t>(n) >= sizeof(Header) + sizeof(StreamSetup)) {
          StreamSetup setup;
          memcpy(&setup, packet.data() + sizeof(Header), sizeof(setup));
          AddStream(c, h, setup);
        }
        break;
      case MessageType::kRemoveStream:
        // Only the first stream with that id is removed; erase invalidates the iterator, which is
        // why the loop breaks at once.
        for (auto it = c.streams.begin(); it != c.streams.end(); ++it) {
          if (it->client_id == h.stream_id) {
            EndStream(*it);
            c.streams.erase(it);
            break;
          }
        }
        break;
      case MessageType::kData:
        OnData(c, h, static_cast<size_t>(n) - sizeof(Header));
        break;
      default:
        break;
    }
  }
}

// While anything is queued, a new packet is appended rather than sent directly, so packets keep
// their order.
bool CrasServer::Impl::SendPacket(Client& c, size_t len) {
  if (c.outbox.empty()) {
    ssize_t n;
    do {
      n = send(c.fd.get(), packet.data(), len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(len)) return true;
    // A partial send or any error other than EAGAIN counts as a failed connection.
    if (n >= 0 || errno != EAGAIN) return false;
  }
  // The bytes are copied because packet is overwritten by the next message.
  c.outbox.emplace_back(packet.begin(), packet.begin() + static_cast<long>(len));
  c.outbox_bytes += len;
  return true;
}

// On EAGAIN the rest stays queued, and Loop then polls for POLLOUT until the queue is empty.
bool CrasServer::Impl::FlushOutbox(Client& c) {
  while (!c.outbox.empty()) {
    const std::vector<uint8_t>& p = c.outbox.front();
    const ssize_t n = send(c.fd.get(), p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n != static_cast<ssize_t>(p.size())) return false;
    c.outbox_bytes -= p.size();
    c.outbox.pop_front();
  }
  return true;
}

// The result stays 0 only if every check passes. A duplicate id is checked last, so it wins: a
// refused and duplicate request is answered -EEXIST.
void CrasServer::Impl::AddStream(Client& c, const Header& h, const StreamSetup& setup) {
  const uint32_t want_dir = c.conn_type == CRAS_PLAYBACK ? CRAS_STREAM_OUTPUT : CRAS_STREAM_INPUT;
  int result = 0;
  if (options.add_stream == AddStreamAnswer::kRefuse || setup.direction != want_dir ||
      !StreamSetupIsServable(setup.direction, setup.format, setup.rate, setup.channels,
                             setup.cb_threshold, setup.buffer_frames)) {
    result = -EINVAL;
  }
  for (const ServerStream& s : c.streams)
    if (s.client_id == h.stream_id) result = -EEXIST;
  if (result == 0) {
    ServerStream s{.info_index = 0,
                   .client_id = h.stream_id,
                   .setup = setup,
                   .frame_bytes = setup.channels * 2u,
                   .start_ns = NowNs(),
                   .wav = nullptr};
    StreamInfo info{.number = 0,
                    .client_id = h.stream_id,
                    .direction = setup.direction,
                    .rate = setup.rate,
                    .channels = setup.channels,
                    .cb_threshold = setup.cb_threshold,
                    .buffer_frames = setup.buffer_frames,
                    .client_type = setup.client_type,
                    .wav_path = {},
                    .active = true};
    {
      // Only the loop thread appends to the table, so the size read here is still the size when
      // push_back runs below. As a result, number always equals info_index + 1.
      std::lock_guard<std::mutex> lock(mutex);
      info.number = static_cast<uint32_t>(table.size() + 1);
      s.info_index = table.size();
    }
    // A WAV file is written only for playback with a directory set. If it cannot be opened, the
    // stream is still served, its audio is discarded and wav_path is left empty.
    if (setup.direction == CRAS_STREAM_OUTPUT && !options.playback_dir.empty()) {
      info.wav_path = options.playback_dir + "/playback-" + std::to_string(info.number) + ".wav";
      s.wav = std::make_unique<WavWriter>();
      if (!s.wav->Open(info.wav_path, setup.rate, setup.channels)) {
        Log("cannot write %s", info.wav_path.c_str());
        s.wav.reset();
        info.wav_path.clear();
      }
    }
    Log("stream %u added: %s, %u Hz, %u channels, %u frames per callback", info.number,
        setup.direction == CRAS_STREAM_OUTPUT ? "playback" : "capture", setup.rate, setup.channels,
        setup.cb_threshold);
    {
      std::lock_guard<std::mutex> lock(mutex);
      table.push_back(info);
      changed.notify_all();
    }
    c.streams.push_back(std::move(s));
  }
  // A reply goes out in every case, carrying 0 or a negative errno; the result of SendPacket is
  // not checked.
  Header reply{.type = MessageType::kStreamAdded,
               .stream_id = h.stream_id,
               .frames = 0,
               .result = result,
               .offset = 0,
               .total = 0};
  memcpy(packet.data(), &reply, sizeof(reply));
  SendPacket(c, sizeof(reply));
}

// The entry stays in the table with active cleared, so its counts remain readable.
void CrasServer::Impl::EndStream(ServerStream& s) {
  if (s.wav) s.wav->Close();
  UpdateInfo(s.info_index, [](StreamInfo& i) { i.active = false; });
}

// The first playback stream with the header's id takes the data. Capture streams and unknown ids
// are ignored.
void CrasServer::Impl::OnData(Client& c, const Header& h, size_t payload) {
  for (ServerStream& s : c.streams) {
    if (s.client_id != h.stream_id || s.setup.direction != CRAS_STREAM_OUTPUT) continue;
    // An answer comes in one or more pieces; its last piece ends at its total.
    if (s.outstanding == 0 || h.offset != s.answered) return;
    // This is the smallest of the header's claim, the rest of the request and the payload.
    // Example: outstanding 480, answered 320, h.frames 256 and a 1024-byte stereo payload give
    // min(256, 160, 256) = 160.
    const uint64_t frames =
        std::min<uint64_t>({h.frames, s.outstanding - s.answered, payload / s.frame_bytes});
    const auto* samples = reinterpret_cast<const int16_t*>(packet.data() + sizeof(Header));
    if (s.wav) s.wav->Append(samples, frames * s.frame_bytes);
    if (options.on_playback_data && frames > 0)
      options.on_playback_data(static_cast<uint32_t>(s.info_index + 1), s.received, samples,
                               frames);
    s.answered += frames;
    s.received += frames;
    s.level += frames;
    if (frames > 0) s.started = true;
    // The answer is complete once the request is filled, or when a piece brings fewer frames than
    // its header claimed. In the example above, answered reaches 480, so the answer is complete.
    const bool last = s.answered >= std::min<uint64_t>(h.total, s.outstanding) || frames < h.frames;
    UpdateInfo(s.info_index, [&](StreamInfo& i) {
      i.frames += frames;
      if (last) i.callbacks += 1;
    });
    if (!last) return;
    const uint64_t answer = s.answered;
    s.outstanding = 0;
    s.answered = 0;
    // Top the device buffer up at once rather than a period later.
    if (answer > 0) RequestMore(c, s);
    return;
  }
}

// phase carries on across calls, so the source or the tone stays continuous from one packet and
// period to the next.
void CrasServer::Impl::FillCapture(ServerStream& s, int16_t* out, uint32_t frames) {
  const uint32_t ch = s.setup.channels;
  for (uint32_t f = 0; f < frames; ++f, ++s.phase) {
    if (!capture_source.samples.empty()) {
      const size_t src_frame = s.phase % capture_source.frames();
      for (uint32_t c = 0; c < ch; ++c) {
        // Output channels beyond those of the source repeat its last channel; for example, a mono
        // source feeds both channels of a stereo stream.
        const uint32_t src_c = std::min(c, capture_source.channels - 1);
        out[f * ch + c] = capture_source.samples[src_frame * capture_source.channels + src_c];
      }
    } else {
      const double v =
          options.tone_amplitude *
          std::sin(2.0 * M_PI * options.tone_hz * static_cast<double>(s.phase) / s.setup.rate);
      // The value is clamped before scaling, so an amplitude above 1 clips instead of wrapping
      // around in int16.
      const int16_t sample = static_cast<int16_t>(std::lrint(std::clamp(v, -1.0, 1.0) * 32767.0));
      for (uint32_t c = 0; c < ch; ++c) out[f * ch + c] = sample;
    }
  }
}

void CrasServer::Impl::RunDeadline(Client& c, ServerStream& s) {
  // Counting the period first moves Deadline() on to the next period, which is what ends the while
  // loop in Loop.
  s.periods++;
  const uint32_t frames = s.setup.cb_threshold;
  if (s.setup.direction == CRAS_STREAM_OUTPUT) {
    // The device plays one period from its buffer; once playing, a buffer short of a period
    // is an under-run.
    if (s.started) {
      // Nothing is played or counted before the first frames arrive, which gives the client time
      // for its first answer.
      if (s.level < frames) {
        Log("under-run on stream %zu: %llu of %u frames buffered", s.info_index + 1,
            static_cast<unsigned long long>(s.level), frames);
        UpdateInfo(s.info_index, [](StreamInfo& i) { i.underruns += 1; });
      }
      // Example: level 300 with frames 480 counts one under-run, plays 300 frames and leaves level
      // at 0.
      const uint64_t played = std::min<uint64_t>(s.level, frames);
      s.level -= played;
      s.played += played;
      UpdateInfo(s.info_index, [&](StreamInfo& i) { i.played = s.played; });
      if (options.on_playback_played)
        options.on_playback_played(static_cast<uint32_t>(s.info_index + 1), s.played);
    }
    // An answer left unfinished (its client gave up sending it) is not waited for forever.
    if (s.outstanding > 0 && s.answered > 0 && ++s.waiting >= 2) {
      s.outstanding = 0;
      s.answered = 0;
    }
    RequestMore(c, s);
    return;
  }
  // The previous period has not left yet: the client is not reading.
  if (c.outbox_bytes >= uint64_t{frames} * s.frame_bytes) {
    Log("over-run on stream %zu: the client is not reading", s.info_index + 1);
    UpdateInfo(s.info_index, [](StreamInfo& i) { i.overruns += 1; });
    return;
  }
  // A period is split into pieces that each fit in one packet; offset and total let the client put
  // them back together.
  const size_t per_packet = cras_protocol::FramesPerPacket(s.frame_bytes);
  bool sent = true;
  // Sending stops at the first failed piece, and the whole period is then counted as an over-run.
  for (uint32_t offset = 0; offset < frames && sent;) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(frames - offset, per_packet));
    Header h{.type = MessageType::kCaptured,
             .stream_id = s.client_id,
             .frames = piece,
             .result = 0,
             .offset = offset,
             .total = frames};
    memcpy(packet.data(), &h, sizeof(h));
    FillCapture(s, reinterpret_cast<int16_t*>(packet.data() + sizeof(Header)), piece);
    sent = SendPacket(c, sizeof(h) + piece * s.frame_bytes);
    offset += piece;
  }
  if (!sent) Log("over-run on stream %zu: the connection failed", s.info_index + 1);
  UpdateInfo(s.info_index, [&](StreamInfo& i) {
    if (sent) {
      i.frames += frames;
      i.callbacks += 1;
    } else {
      i.overruns += 1;
    }
  });
}

// Only one request is outstanding at a time, and a request is made only if a full period still
// fits. Example: buffer_frames 1920 and cb_threshold 480 allow a request at level 1440 but not at
// level 1600.
void CrasServer::Impl::RequestMore(Client& c, ServerStream& s) {
  const uint64_t frames = s.setup.cb_threshold;
  const uint64_t room = std::max<uint64_t>(s.setup.buffer_frames, frames);
  if (s.outstanding > 0 || s.level + frames > room) return;
  Header h{.type = MessageType::kRequestData,
           .stream_id = s.client_id,
           .frames = static_cast<uint32_t>(frames),
           .result = 0,
           .offset = 0,
           .total = 0};
  memcpy(packet.data(), &h, sizeof(h));
  // The request is recorded only if it was sent or queued; if not, the next deadline tries again.
  if (SendPacket(c, sizeof(h))) {
    s.outstanding = frames;
    s.answered = 0;
    s.waiting = 0;
  }
}

// The caller holds the mutex, so client_count is set directly here; calling CountClients would
// lock the mutex a second time. Clearing clients closes every socket through the Fd destructors.
void CrasServer::Impl::DropAll() {
  for (Client& c : clients)
    for (ServerStream& s : c.streams) {
      if (s.wav) s.wav->Close();
      table[s.info_index].active = false;  // callers hold the mutex or run after the thread
    }
  clients.clear();
  client_count = 0;
}

CrasServer::CrasServer(const ServerOptions& options)
    : options_(options), impl_(std::make_unique<Impl>(options)) {}

// Impl exists before any step that can fail. On failure the destructor finds no thread to join and
// only unlinks the socket paths bound so far.
std::unique_ptr<CrasServer> CrasServer::Start(const ServerOptions& options, std::string* error) {
  auto fail = [error](const std::string& what) -> std::unique_ptr<CrasServer> {
    if (error != nullptr) *error = what;
    return nullptr;
  };
  std::unique_ptr<CrasServer> server(new CrasServer(options));
  Impl& impl = *server->impl_;
  // FillCapture uses the tone only when samples are empty, so a named file without samples is
  // refused here rather than quietly replaced by the tone.
  if (!options.capture_wav.empty() && !ReadWav(options.capture_wav, &impl.capture_source))
    return fail("cannot read " + options.capture_wav);
  if (!options.capture_wav.empty() && impl.capture_source.samples.empty())
    return fail(options.capture_wav + " holds no samples");
  // The result of mkdir is ignored: an existing directory is fine, and other problems show up at
  // bind.
  mkdir(options.socket_dir.c_str(), 0755);
  const char* files[2] = {CRAS_PLAYBACK_SOCKET_FILE, CRAS_CAPTURE_SOCKET_FILE};
  for (int i = 0; i < 2; ++i) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = options.socket_dir + "/" + files[i];
    // sun_path also needs room for the terminating NUL, hence the comparison with >=.
    if (path.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + path);
    strcpy(addr.sun_path, path.c_str());
    Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fail(std::string("socket: ") + strerror(errno));
    unlink(path.c_str());  // a stale socket of an earlier run
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd.get(), 16) != 0) {
      return fail("bind " + path + ": " + strerror(errno));
    }
    impl.listeners[i] = std::move(fd);
    impl.socket_paths[i] = path;
  }
  impl.wake = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl.wake.get() < 0) return fail(std::string("eventfd: ") + strerror(errno));
  // The thread captures impl by reference. That is sound because the destructor joins the thread
  // before impl_ is destroyed.
  impl.thread = std::thread([&impl] { impl.Loop(); });
  return server;
}

// stop is set under the mutex before the wake-up is written, so the loop sees it on its next pass.
// The listeners are closed only after the join.
CrasServer::~CrasServer() {
  if (impl_->thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->stop = true;
    }
    uint64_t one = 1;
    ssize_t unused = write(impl_->wake.get(), &one, sizeof(one));
    (void)unused;
    impl_->thread.join();
  }
  for (int i = 0; i < 2; ++i) {
    impl_->listeners[i].reset();
    if (!impl_->socket_paths[i].empty()) unlink(impl_->socket_paths[i].c_str());
  }
}

std::vector<StreamInfo> CrasServer::Streams() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->table;
}

// This needs an exact count; the return value is false if the count was not reached before the
// time-out.
bool CrasServer::WaitForClients(size_t clients, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->client_count == clients; });
}

bool CrasServer::WaitFor(const std::function<bool(const std::vector<StreamInfo>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->table); });
}

void CrasServer::DropClients() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // The ticket lets several callers wait at once; each one waits only for a drop that began after
  // its own request.
  const uint64_t ticket = ++impl_->drop_requests;
  uint64_t one = 1;
  ssize_t unused = write(impl_->wake.get(), &one, sizeof(one));
  (void)unused;
  // Also waking on stop keeps a caller from waiting on a loop that is shutting down.
  impl_->changed.wait(lock, [&] { return impl_->drops_done >= ticket || impl_->stop; });
}

// The listeners block and have a backlog of 0. The connecting sockets are non-blocking, so connect
// returns EAGAIN once the queue is full instead of blocking. Each descriptor is recorded right
// after creation so that the destructor closes it even when a later step fails.
std::unique_ptr<SaturatedServer> SaturatedServer::Start(const std::string& socket_dir,
                                                        std::string* error) {
  std::unique_ptr<SaturatedServer> server(new SaturatedServer());
  auto fail = [error](const std::string& what) -> std::unique_ptr<SaturatedServer> {
    if (error != nullptr) *error = what + ": " + strerror(errno);
    return nullptr;
  };
  mkdir(socket_dir.c_str(), 0755);
  for (const char* file : {CRAS_PLAYBACK_SOCKET_FILE, CRAS_CAPTURE_SOCKET_FILE}) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_dir + "/" + file;
    if (path.size() >= sizeof(addr.sun_path)) return fail("socket path too long");
    strcpy(addr.sun_path, path.c_str());
    unlink(path.c_str());
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail("socket");
    server->fds_.push_back(listener);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 0) != 0) {
      return fail("bind " + path);
    }
    server->paths_.push_back(path);
    // Fill the queue: connections nobody accepts, until one more would have to wait.
    for (int i = 0; i < 64; ++i) {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return fail("socket");
      server->fds_.push_back(fd);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno == EAGAIN) break;
        return fail("connect " + path);
      }
    }
  }
  return server;
}

// Closes the listeners and the queued connections, then removes the socket files.
SaturatedServer::~SaturatedServer() {
  for (int fd : fds_) close(fd);
  for (const std::string& path : paths_) unlink(path.c_str());
}

}  // namespace cras_server
