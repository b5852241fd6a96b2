#include <cras_client.h>
#include <cras_client_testing.h>
#include <cras_protocol.h>

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

using cras_protocol::Header;
using cras_protocol::MessageType;
using cras_protocol::StreamSetup;
using Clock = std::chrono::steady_clock;

namespace {

struct Counters {
  std::atomic<int> clients{0};
  std::atomic<int> formats{0};
  std::atomic<int> stream_params{0};
  std::atomic<int> threads{0};
  std::atomic<int> streams{0};
};
Counters& Live() {
  static Counters* counters = new Counters;  // outlives every client, whatever the exit order
  return *counters;
}

}  // namespace

struct cras_audio_format {
  snd_pcm_format_t format;
  size_t rate;
  size_t channels;
};

struct cras_stream_params {
  CRAS_STREAM_DIRECTION direction;
  size_t buffer_frames;
  size_t cb_threshold;
  CRAS_STREAM_TYPE stream_type;
  CRAS_CLIENT_TYPE client_type;
  uint32_t flags;
  void* user_data;
  cras_playback_cb_t aud_cb;
  cras_error_cb_t err_cb;
  cras_audio_format format;
};

namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Stream {
  cras_stream_id_t id;
  cras_stream_params params;
  size_t frame_bytes;
  // A whole period, for periods longer than one packet: the playback answer is written here
  // before it goes out in pieces, and the pieces of a captured period gather here.
  std::unique_ptr<uint8_t[]> period;
  size_t period_frames;  // frames one callback may see
  size_t gathered = 0;   // capture: frames of the current period received so far
};

constexpr auto kAddStreamTimeout = std::chrono::seconds(2);
constexpr auto kConnectRetry = std::chrono::milliseconds(10);
// How long a playback answer may wait for the server to take it. A server that does not read
// for that long is not playing it in time anyway.
constexpr auto kMinAnswerTimeout = std::chrono::milliseconds(200);

timespec MonotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

int PollFor(int fd, short events, int wake_fd, Clock::time_point deadline) {
  for (;;) {
    // Rounded up: the wait must not end before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                     {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    const int r = poll(fds, wake_fd >= 0 ? 2 : 1, std::max<int>(0, static_cast<int>(left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -errno;
    if (r == 0) return -ETIMEDOUT;
    if (wake_fd >= 0 && fds[1].revents != 0) return -ECANCELED;
    return 0;
  }
}

}  // namespace

struct cras_client {
  cras_client() { Live().clients++; }
  ~cras_client() { Live().clients--; }

  CRAS_CONNECTION_TYPE type;
  std::string socket_path;
  UniqueFd fd;  // non-blocking: no call waits on the server beyond its own deadline
  UniqueFd wake_fd;
  std::thread thread;
  std::mutex add_mutex;  // one add_stream at a time
  std::mutex send_mutex;

  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  bool connected = false;
  bool thread_running = false;
  std::vector<Stream> streams;
  std::thread::id library_thread;
  cras_stream_id_t in_callback = 0;  // stream the library thread serves now; ids start at 1
  cras_stream_id_t next_id = 1;
  cras_stream_id_t pending_add = 0;
  bool add_answered = false;
  int add_result = 0;

  // Packet buffers, allocated once per client so that the audio path never allocates.
  std::vector<uint8_t> recv_buf;
  std::vector<uint8_t> send_buf;

  Stream* FindLocked(cras_stream_id_t id) {
    for (Stream& s : streams)
      if (s.id == id) return &s;
    return nullptr;
  }

  // Sends one packet, waiting for room in the socket until the deadline. 0 or -errno.
  int Send(const void* data, size_t len, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(send_mutex);
    for (;;) {
      const ssize_t n = send(fd.get(), data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -errno;
      // Only the library thread is stopped through the wake descriptor.
      const bool library = std::this_thread::get_id() == library_thread;
      const int r = PollFor(fd.get(), POLLOUT, library ? wake_fd.get() : -1, deadline);
      if (r < 0) return r;
    }
  }

  // The stream's callback no longer runs.
  void EndCallback() {
    std::lock_guard<std::mutex> lock(mutex);
    in_callback = 0;
    changed.notify_all();
  }

  void ThreadLoop();
  void HandleRequestData(const Header& h);
  void HandleCaptured(const Header& h, size_t payload);
  void HandleStreamError(const Header& h);
  void HandleDisconnect();
};

void cras_client::ThreadLoop() {
  for (;;) {
    int conn_fd;
    {
      std::lock_guard<std::mutex> lock(mutex);
      conn_fd = connected ? fd.get() : -1;
    }
    pollfd fds[2] = {{.fd = wake_fd.get(), .events = POLLIN, .revents = 0},
                     {.fd = conn_fd, .events = POLLIN, .revents = 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      HandleDisconnect();
      continue;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    ssize_t n = recv(fd.get(), recv_buf.data(), recv_buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // An empty packet reads as 0 bytes too; only a hang-up ends the connection.
    if (n == 0 && (fds[1].revents & (POLLHUP | POLLERR)) == 0) continue;
    if (n <= 0) {
      HandleDisconnect();
      continue;
    }
    if (static_cast<size_t>(n) < sizeof(Header)) continue;
    Header h;
    memcpy(&h, recv_buf.data(), sizeof(h));
    switch (h.type) {
      case MessageType::kStreamAdded: {
        std::lock_guard<std::mutex> lock(mutex);
        if (pending_add == h.stream_id) {
          add_answered = true;
          add_result = h.result;
          changed.notify_all();
        }
        break;
      }
      case MessageType::kRequestData:
        HandleRequestData(h);
        break;
      case MessageType::kCaptured:
        HandleCaptured(h, static_cast<size_t>(n) - sizeof(Header));
        break;
      case MessageType::kStreamError:
        HandleStreamError(h);
        break;
      default:
        break;
    }
  }
}

void cras_client::HandleRequestData(const Header& h) {
  cras_stream_params params;
  size_t frame_bytes, capacity;
  uint8_t* samples;
  {
    std::lock_guard<std::mutex> lock(mutex);
    Stream* s = FindLocked(h.stream_id);
    if (s == nullptr || s->params.direction != CRAS_STREAM_OUTPUT) return;
    params = s->params;
    frame_bytes = s->frame_bytes;
    capacity = s->period_frames;
    // A period that fits one packet is written straight into it.
    samples = s->period ? s->period.get() : send_buf.data() + sizeof(Header);
    in_callback = h.stream_id;
  }
  const size_t wanted = std::min<size_t>(h.frames, capacity);
  const timespec now = MonotonicNow();
  // One ask per request: a short answer goes out as it is, and the server asks again for the
  // rest once its buffer has room. Asking again here would keep the server waiting on a source
  // that has nothing more yet.
  const int n =
      wanted > 0 ? params.aud_cb(this, h.stream_id, samples, wanted, &now, params.user_data) : 0;
  const size_t got = n > 0 ? std::min<size_t>(static_cast<size_t>(n), wanted) : 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Removed from inside its own callback: its period buffer is gone with it.
    if (FindLocked(h.stream_id) == nullptr) {
      in_callback = 0;
      changed.notify_all();
      return;
    }
  }
  // Still marked as in its callback, so that a removal waits until the answer is out.
  const auto period = std::chrono::microseconds(params.cb_threshold * 1000000 /
                                                std::max<size_t>(params.format.rate, 1));
  const auto deadline = Clock::now() + std::max<Clock::duration>(kMinAnswerTimeout, 2 * period);
  const size_t per_packet = cras_protocol::FramesPerPacket(frame_bytes);
  size_t sent = 0;
  do {
    const size_t piece = std::min(got - sent, per_packet);
    Header reply{.type = MessageType::kData,
                 .stream_id = h.stream_id,
                 .frames = static_cast<uint32_t>(piece),
                 .result = 0,
                 .offset = static_cast<uint32_t>(sent),
                 .total = static_cast<uint32_t>(got)};
    memcpy(send_buf.data(), &reply, sizeof(reply));
    if (samples != send_buf.data() + sizeof(Header))
      memcpy(send_buf.data() + sizeof(Header), samples + sent * frame_bytes, piece * frame_bytes);
    if (Send(send_buf.data(), sizeof(reply) + piece * frame_bytes, deadline) < 0) break;
    sent += piece;
  } while (sent < got);
  EndCallback();
}

void cras_client::HandleCaptured(const Header& h, size_t payload) {
  cras_stream_params params;
  size_t frame_bytes;
  uint8_t* samples = recv_buf.data() + sizeof(Header);
  size_t frames;
  {
    std::lock_guard<std::mutex> lock(mutex);
    Stream* s = FindLocked(h.stream_id);
    if (s == nullptr || s->params.direction != CRAS_STREAM_INPUT) return;
    params = s->params;
    frame_bytes = s->frame_bytes;
    frames = std::min<size_t>(h.frames, payload / frame_bytes);
    if (frames == 0) return;
    if (h.offset != 0 || frames != h.total) {
      // One piece of a longer period: gather it; the callback sees the period once whole. The
      // sizes come from the server: the piece must lie inside the period it names, and that
      // period inside the stream's (an offset past the total must not wrap the room left).
      if (h.offset == 0) s->gathered = 0;
      if (!s->period || h.offset != s->gathered || h.total > s->period_frames ||
          h.offset > h.total || frames > h.total - h.offset) {
        s->gathered = 0;  // a piece went missing: wait for the next period
        return;
      }
      memcpy(s->period.get() + s->gathered * frame_bytes, samples, frames * frame_bytes);
      s->gathered += frames;
      if (s->gathered < h.total) return;
      s->gathered = 0;
      samples = s->period.get();
      frames = h.total;
    } else if (frames > s->period_frames) {
      return;
    }
    in_callback = h.stream_id;
  }
  const timespec now = MonotonicNow();
  params.aud_cb(this, h.stream_id, samples, frames, &now, params.user_data);
  EndCallback();
}

void cras_client::HandleStreamError(const Header& h) {
  cras_stream_params params;
  {
    std::lock_guard<std::mutex> lock(mutex);
    Stream* s = FindLocked(h.stream_id);
    if (s == nullptr) return;
    params = s->params;
    in_callback = h.stream_id;
  }
  if (params.err_cb != nullptr) params.err_cb(this, h.stream_id, h.result, params.user_data);
  EndCallback();
}

void cras_client::HandleDisconnect() {
  std::unique_lock<std::mutex> lock(mutex);
  if (!connected) return;
  connected = false;
  if (pending_add != 0) {
    add_answered = true;
    add_result = -EPIPE;
  }
  changed.notify_all();
  // Every stream learns once that its server went away; the streams stay registered until
  // their owner removes them.
  std::vector<cras_stream_id_t> ids;
  for (const Stream& s : streams) ids.push_back(s.id);
  for (cras_stream_id_t id : ids) {
    const Stream* s = FindLocked(id);
    if (s == nullptr || s->params.err_cb == nullptr) continue;
    const cras_stream_params params = s->params;
    in_callback = id;
    lock.unlock();
    params.err_cb(this, id, EPIPE, params.user_data);
    lock.lock();
    in_callback = 0;
    changed.notify_all();
  }
}

namespace cras_testing {

LiveObjects GetLiveObjects() {
  Counters& c = Live();
  return LiveObjects{.clients = c.clients,
                     .formats = c.formats,
                     .stream_params = c.stream_params,
                     .threads = c.threads,
                     .streams = c.streams};
}

}  // namespace cras_testing

extern "C" {

int cras_client_create_with_type(cras_client** client, CRAS_CONNECTION_TYPE conn_type) {
  if (client == nullptr) return -EINVAL;
  const char* file;
  switch (conn_type) {
    case CRAS_PLAYBACK:
      file = CRAS_PLAYBACK_SOCKET_FILE;
      break;
    case CRAS_CAPTURE:
      file = CRAS_CAPTURE_SOCKET_FILE;
      break;
    default:
      return -EINVAL;
  }
  const char* dir = getenv(CRAS_SOCKET_DIR_ENV);
  if (dir == nullptr || *dir == '\0') dir = CRAS_SOCKET_FILE_DIR;
  auto c = std::make_unique<cras_client>();
  c->type = conn_type;
  char path[sizeof(sockaddr_un::sun_path)];
  int len = snprintf(path, sizeof(path), "%s/%s", dir, file);
  if (len < 0 || static_cast<size_t>(len) >= sizeof(path)) return -ENAMETOOLONG;
  c->socket_path = path;
  c->wake_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (c->wake_fd.get() < 0) return -errno;
  c->recv_buf.resize(cras_protocol::kMaxPacket);
  c->send_buf.resize(cras_protocol::kMaxPacket);
  *client = c.release();
  return 0;
}

int cras_client_connect_timeout(cras_client* client, unsigned int timeout_ms) {
  if (client == nullptr) return -EINVAL;
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    if (client->connected) return -EISCONN;
    // The library thread polls the connection; it must not change under it.
    if (client->thread_running) return -EBUSY;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, client->socket_path.c_str(), sizeof(addr.sun_path) - 1);
  UniqueFd fd;
  for (;;) {
    // Non-blocking: a server whose listen queue is full must not hold the caller past its
    // deadline.
    fd.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return -errno;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    int err = errno;
    if (err == EINPROGRESS) {
      const int r = PollFor(fd.get(), POLLOUT, -1, deadline);
      if (r < 0) return r;
      socklen_t len = sizeof(err);
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -errno;
      if (err == 0) break;
    }
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR) return -err;
    // The server may not be up yet, or too busy to take one more connection: keep trying until
    // the time is up.
    const auto now = Clock::now();
    if (now >= deadline) return err == EAGAIN || err == EINTR ? -ETIMEDOUT : -err;
    std::this_thread::sleep_for(std::min<Clock::duration>(kConnectRetry, deadline - now));
  }
  // Connected; the server answers with a greeting.
  const int r = PollFor(fd.get(), POLLIN, -1, deadline);
  if (r < 0) return r;
  Header h;
  ssize_t n = recv(fd.get(), &h, sizeof(h), MSG_DONTWAIT);
  if (n < 0) return -errno;
  if (n != sizeof(h) || h.type != MessageType::kHello) return -EPROTO;
  std::lock_guard<std::mutex> lock(client->mutex);
  client->fd.reset(fd.release());
  client->connected = true;
  return 0;
}

int cras_client_run_thread(cras_client* client) {
  if (client == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> lock(client->mutex);
  if (client->thread_running) return -EEXIST;
  uint64_t drain;
  while (read(client->wake_fd.get(), &drain, sizeof(drain)) > 0) {
  }
  client->thread = std::thread([client] { client->ThreadLoop(); });
  client->library_thread = client->thread.get_id();
  client->thread_running = true;
  Live().threads++;
  return 0;
}

int cras_client_connected_wait(cras_client* client) {
  if (client == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> lock(client->mutex);
  if (!client->thread_running) return -EINVAL;
  return client->connected ? 0 : -ENOTCONN;
}

int cras_client_stop(cras_client* client) {
  if (client == nullptr) return -EINVAL;
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    if (!client->thread_running) return 0;
    if (std::this_thread::get_id() == client->library_thread) return -EDEADLK;
  }
  uint64_t one = 1;
  ssize_t unused = write(client->wake_fd.get(), &one, sizeof(one));
  (void)unused;
  client->thread.join();
  Live().threads--;
  std::lock_guard<std::mutex> lock(client->mutex);
  client->thread_running = false;
  client->library_thread = std::thread::id();
  return 0;
}

void cras_client_destroy(cras_client* client) {
  if (client == nullptr) return;
  cras_client_stop(client);
  Live().streams -= static_cast<int>(client->streams.size());
  delete client;
}

cras_audio_format* cras_audio_format_create(snd_pcm_format_t format, size_t frame_rate,
                                            size_t num_channels) {
  if (format != SND_PCM_FORMAT_S16_LE || frame_rate == 0 || num_channels == 0) return nullptr;
  Live().formats++;
  return new cras_audio_format{.format = format, .rate = frame_rate, .channels = num_channels};
}

void cras_audio_format_destroy(cras_audio_format* fmt) {
  if (fmt == nullptr) return;
  Live().formats--;
  delete fmt;
}

cras_stream_params* cras_client_stream_params_create(
    CRAS_STREAM_DIRECTION direction, size_t buffer_frames, size_t cb_threshold, size_t /*unused*/,
    CRAS_STREAM_TYPE stream_type, uint32_t flags, void* user_data, cras_playback_cb_t aud_cb,
    cras_error_cb_t err_cb, cras_audio_format* format) {
  if (format == nullptr || aud_cb == nullptr || cb_threshold == 0 || buffer_frames < cb_threshold ||
      (direction != CRAS_STREAM_OUTPUT && direction != CRAS_STREAM_INPUT)) {
    return nullptr;
  }
  Live().stream_params++;
  return new cras_stream_params{.direction = direction,
                                .buffer_frames = buffer_frames,
                                .cb_threshold = cb_threshold,
                                .stream_type = stream_type,
                                .client_type = CRAS_CLIENT_TYPE_UNKNOWN,
                                .flags = flags,
                                .user_data = user_data,
                                .aud_cb = aud_cb,
                                .err_cb = err_cb,
                                .format = *format};
}

void cras_client_stream_params_set_client_type(cras_stream_params* params,
                                               CRAS_CLIENT_TYPE client_type) {
  if (params != nullptr) params->client_type = client_type;
}

void cras_client_stream_params_destroy(cras_stream_params* params) {
  if (params == nullptr) return;
  Live().stream_params--;
  delete params;
}

int cras_client_add_stream(cras_client* client, cras_stream_id_t* stream_id_out,
                           cras_stream_params* config) {
  if (client == nullptr || stream_id_out == nullptr || config == nullptr) return -EINVAL;
  const size_t channels = config->format.channels;
  if (channels == 0 || channels > cras_protocol::kMaxChannels) return -EINVAL;
  const size_t frame_bytes = channels * 2;
  // The wire carries 32-bit frame counts; a period must fit the largest one either side takes.
  if (config->buffer_frames > UINT32_MAX || config->format.rate > UINT32_MAX ||
      config->cb_threshold > cras_protocol::kMaxPeriodBytes / frame_bytes) {
    return -EINVAL;
  }
  Stream stream{.id = 0,
                .params = *config,
                .frame_bytes = frame_bytes,
                .period = nullptr,
                .period_frames = cras_protocol::FramesPerPacket(frame_bytes)};
  if (config->cb_threshold > stream.period_frames) {
    stream.period.reset(new (std::nothrow) uint8_t[config->cb_threshold * frame_bytes]);
    if (!stream.period) return -ENOMEM;
    stream.period_frames = config->cb_threshold;
  }
  std::lock_guard<std::mutex> add_lock(client->add_mutex);
  cras_stream_id_t id;
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    if (!client->thread_running) return -EINVAL;
    if (!client->connected) return -ENOTCONN;
    id = client->next_id++;
    stream.id = id;
    client->streams.push_back(std::move(stream));
    Live().streams++;
    client->pending_add = id;
    client->add_answered = false;
  }
  struct {
    Header h;
    StreamSetup setup;
  } msg = {
      .h = {.type = MessageType::kAddStream,
            .stream_id = id,
            .frames = 0,
            .result = 0,
            .offset = 0,
            .total = 0},
      .setup = {.direction = static_cast<uint32_t>(config->direction),
                .format = static_cast<uint32_t>(config->format.format),
                .rate = static_cast<uint32_t>(config->format.rate),
                .channels = static_cast<uint32_t>(channels),
                .buffer_frames = static_cast<uint32_t>(config->buffer_frames),
                .cb_threshold = static_cast<uint32_t>(config->cb_threshold),
                .stream_type = static_cast<uint32_t>(config->stream_type),
                .client_type = static_cast<uint32_t>(config->client_type),
                .flags = config->flags},
  };
  const auto deadline = Clock::now() + kAddStreamTimeout;
  int result = client->Send(&msg, sizeof(msg), deadline);
  std::unique_lock<std::mutex> lock(client->mutex);
  if (result == 0) {
    if (!client->changed.wait_until(lock, deadline, [client] { return client->add_answered; })) {
      result = -ETIMEDOUT;
    } else {
      result = client->add_result;
    }
  }
  client->pending_add = 0;
  if (result < 0) {
    for (auto it = client->streams.begin(); it != client->streams.end(); ++it) {
      if (it->id == id) {
        client->streams.erase(it);
        Live().streams--;
        break;
      }
    }
    return result;
  }
  *stream_id_out = id;
  return 0;
}

int cras_client_rm_stream(cras_client* client, cras_stream_id_t stream_id) {
  if (client == nullptr) return -EINVAL;
  {
    std::unique_lock<std::mutex> lock(client->mutex);
    if (client->FindLocked(stream_id) == nullptr) return -ENOENT;
    // From inside a callback the stream's own callback is the caller: do not wait for it.
    if (std::this_thread::get_id() != client->library_thread) {
      client->changed.wait(lock, [&] { return client->in_callback != stream_id; });
    }
    for (auto it = client->streams.begin(); it != client->streams.end(); ++it) {
      if (it->id == stream_id) {
        client->streams.erase(it);
        Live().streams--;
        break;
      }
    }
    if (!client->connected) return 0;
  }
  Header h{.type = MessageType::kRemoveStream,
           .stream_id = stream_id,
           .frames = 0,
           .result = 0,
           .offset = 0,
           .total = 0};
  // The server's answer does not matter; a server that does not read is not waited for.
  client->Send(&h, sizeof(h), Clock::now());
  return 0;
}

}  // extern "C"
