#include <cras_client.h>
#include <cras_protocol.h>

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using cras_protocol::Header;
using cras_protocol::MessageType;
using cras_protocol::StreamSetup;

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
};

constexpr auto kAddStreamTimeout = std::chrono::seconds(2);
constexpr auto kConnectRetry = std::chrono::milliseconds(10);

timespec MonotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

}  // namespace

struct cras_client {
  CRAS_CONNECTION_TYPE type;
  std::string socket_path;
  UniqueFd fd;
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
  cras_stream_id_t in_callback = 0;  // stream whose callback runs now; ids start at 1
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

  int Send(const void* data, size_t len) {
    std::lock_guard<std::mutex> lock(send_mutex);
    ssize_t n;
    do {
      n = send(fd.get(), data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : 0;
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
    ssize_t n = recv(fd.get(), recv_buf.data(), recv_buf.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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
  size_t frame_bytes;
  {
    std::lock_guard<std::mutex> lock(mutex);
    Stream* s = FindLocked(h.stream_id);
    if (s == nullptr || s->params.direction != CRAS_STREAM_OUTPUT) return;
    params = s->params;
    frame_bytes = s->frame_bytes;
    in_callback = h.stream_id;
  }
  size_t wanted = std::min<size_t>(h.frames, cras_protocol::kMaxPayload / frame_bytes);
  uint8_t* samples = send_buf.data() + sizeof(Header);
  size_t got = 0;
  const timespec now = MonotonicNow();
  // A callback may hand out less than asked (its data wraps, say); ask again for the rest so
  // that a period is only short when the source really ran dry.
  while (got < wanted) {
    int n = params.aud_cb(this, h.stream_id, samples + got * frame_bytes, wanted - got, &now,
                          params.user_data);
    if (n <= 0) break;
    got += std::min<size_t>(static_cast<size_t>(n), wanted - got);
  }
  bool alive;
  {
    std::lock_guard<std::mutex> lock(mutex);
    in_callback = 0;
    alive = FindLocked(h.stream_id) != nullptr;
    changed.notify_all();
  }
  if (!alive) return;
  Header reply{.type = MessageType::kData,
               .stream_id = h.stream_id,
               .frames = static_cast<uint32_t>(got),
               .result = 0};
  memcpy(send_buf.data(), &reply, sizeof(reply));
  Send(send_buf.data(), sizeof(reply) + got * frame_bytes);
}

void cras_client::HandleCaptured(const Header& h, size_t payload) {
  cras_stream_params params;
  size_t frame_bytes;
  {
    std::lock_guard<std::mutex> lock(mutex);
    Stream* s = FindLocked(h.stream_id);
    if (s == nullptr || s->params.direction != CRAS_STREAM_INPUT) return;
    params = s->params;
    frame_bytes = s->frame_bytes;
    in_callback = h.stream_id;
  }
  size_t frames = std::min<size_t>(h.frames, payload / frame_bytes);
  const timespec now = MonotonicNow();
  if (frames > 0)
    params.aud_cb(this, h.stream_id, recv_buf.data() + sizeof(Header), frames, &now,
                  params.user_data);
  std::lock_guard<std::mutex> lock(mutex);
  in_callback = 0;
  changed.notify_all();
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
  std::lock_guard<std::mutex> lock(mutex);
  in_callback = 0;
  changed.notify_all();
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, client->socket_path.c_str(), sizeof(addr.sun_path) - 1);
  UniqueFd fd;
  for (;;) {
    fd.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -errno;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    const int err = errno;
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR) return -err;
    // The server may not be up yet: keep trying until the time is up.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return -err;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kConnectRetry, deadline - now));
  }
  // Connected; the server answers with a greeting.
  for (;;) {
    // Rounded up: the wait must not end before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd = {.fd = fd.get(), .events = POLLIN, .revents = 0};
    int r = poll(&pfd, 1, std::max<int>(0, static_cast<int>(left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -errno;
    if (r == 0) return -ETIMEDOUT;
    break;
  }
  Header h;
  ssize_t n = recv(fd.get(), &h, sizeof(h), 0);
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
  std::lock_guard<std::mutex> lock(client->mutex);
  client->thread_running = false;
  client->library_thread = std::thread::id();
  return 0;
}

void cras_client_destroy(cras_client* client) {
  if (client == nullptr) return;
  cras_client_stop(client);
  delete client;
}

cras_audio_format* cras_audio_format_create(snd_pcm_format_t format, size_t frame_rate,
                                            size_t num_channels) {
  if (format != SND_PCM_FORMAT_S16_LE || frame_rate == 0 || num_channels == 0) return nullptr;
  return new cras_audio_format{.format = format, .rate = frame_rate, .channels = num_channels};
}

void cras_audio_format_destroy(cras_audio_format* fmt) { delete fmt; }

cras_stream_params* cras_client_stream_params_create(
    CRAS_STREAM_DIRECTION direction, size_t buffer_frames, size_t cb_threshold, size_t /*unused*/,
    CRAS_STREAM_TYPE stream_type, uint32_t flags, void* user_data, cras_playback_cb_t aud_cb,
    cras_error_cb_t err_cb, cras_audio_format* format) {
  if (format == nullptr || aud_cb == nullptr || cb_threshold == 0 || buffer_frames < cb_threshold ||
      (direction != CRAS_STREAM_OUTPUT && direction != CRAS_STREAM_INPUT)) {
    return nullptr;
  }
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

void cras_client_stream_params_destroy(cras_stream_params* params) { delete params; }

int cras_client_add_stream(cras_client* client, cras_stream_id_t* stream_id_out,
                           cras_stream_params* config) {
  if (client == nullptr || stream_id_out == nullptr || config == nullptr) return -EINVAL;
  const size_t frame_bytes = config->format.channels * 2;
  if (config->cb_threshold * frame_bytes > cras_protocol::kMaxPayload) return -EINVAL;
  std::lock_guard<std::mutex> add_lock(client->add_mutex);
  cras_stream_id_t id;
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    if (!client->thread_running) return -EINVAL;
    if (!client->connected) return -ENOTCONN;
    id = client->next_id++;
    client->streams.push_back({.id = id, .params = *config, .frame_bytes = frame_bytes});
    client->pending_add = id;
    client->add_answered = false;
  }
  struct {
    Header h;
    StreamSetup setup;
  } msg = {
      .h = {.type = MessageType::kAddStream, .stream_id = id, .frames = 0, .result = 0},
      .setup = {.direction = static_cast<uint32_t>(config->direction),
                .format = static_cast<uint32_t>(config->format.format),
                .rate = static_cast<uint32_t>(config->format.rate),
                .channels = static_cast<uint32_t>(config->format.channels),
                .buffer_frames = static_cast<uint32_t>(config->buffer_frames),
                .cb_threshold = static_cast<uint32_t>(config->cb_threshold),
                .stream_type = static_cast<uint32_t>(config->stream_type),
                .client_type = static_cast<uint32_t>(config->client_type),
                .flags = config->flags},
  };
  int result = client->Send(&msg, sizeof(msg));
  std::unique_lock<std::mutex> lock(client->mutex);
  if (result == 0) {
    if (!client->changed.wait_for(lock, kAddStreamTimeout,
                                  [client] { return client->add_answered; })) {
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
        break;
      }
    }
    if (!client->connected) return 0;
  }
  Header h{.type = MessageType::kRemoveStream, .stream_id = stream_id, .frames = 0, .result = 0};
  client->Send(&h, sizeof(h));
  return 0;
}

}  // extern "C"
