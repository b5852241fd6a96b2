#pragma once

// A reference CRAS server: serves the playback and capture sockets, plays every playback stream
// into a WAV file (or discards it), feeds every capture stream from a WAV file or a tone, paced
// by the monotonic clock at each stream's rate, and counts the under-runs it sees. A playback
// stream has a device buffer of its buffer size: the server plays one callback threshold of
// frames from it per period and asks the client to top it up; an under-run is a period the
// buffer could not fill. The WAV file holds exactly the frames the client delivered. One thread
// serves everything; the object can run inside a test or inside the server program.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wav_file.h"

namespace cras_server {

// What the server does with a stream the client asks to add.
enum class AddStreamAnswer {
  kAccept,  // serve it
  kRefuse,  // answer -EINVAL, as for a stream the server cannot serve
  kHangUp,  // close the connection instead of answering, as a server dying right then would
};

struct ServerOptions {
  std::string socket_dir;    // where ".cras_playback" and ".cras_capture" are created
  std::string playback_dir;  // playback streams go to <dir>/playback-<n>.wav; empty: discarded
  std::string capture_wav;   // capture source, looped; empty: the tone below
  double tone_hz = 440.0;
  double tone_amplitude = 0.5;  // of full scale
  bool greet = true;            // false: accept connections but never answer (a hung server)
  bool run_streams = true;      // false: accept streams but never request or deliver audio
  bool verbose = false;         // stream events and under-runs on stderr
  AddStreamAnswer add_stream = AddStreamAnswer::kAccept;
  // Called on the serving thread as playback frames arrive (first_frame counts from the start
  // of the stream) and as the device plays them out (played: frames played so far). For
  // measurements; must not call back into the server.
  std::function<void(uint32_t stream, uint64_t first_frame, const int16_t* samples, size_t frames)>
      on_playback_data;
  std::function<void(uint32_t stream, uint64_t played)> on_playback_played;
};

struct StreamInfo {
  uint32_t number = 0;     // 1, 2, ... in the order streams were added to this server
  uint32_t client_id = 0;  // the client's stream id
  uint32_t direction = 0;  // 0 playback, 1 capture
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t cb_threshold = 0;
  uint32_t buffer_frames = 0;
  uint32_t client_type = 0;
  uint64_t frames = 0;     // frames received (playback) or sent (capture)
  uint64_t played = 0;     // playback: frames the device has played out of its buffer
  uint64_t callbacks = 0;  // requests answered (playback) or packets sent (capture)
  uint64_t underruns = 0;  // playback: periods the device buffer could not fill
  uint64_t overruns = 0;   // capture: packets the client could not take in time
  std::string wav_path;    // playback file, empty when discarded
  bool active = false;
};

// The largest period (callback threshold) and buffer the server takes from a stream, in bytes;
// a stream asking for more is refused.
inline constexpr uint64_t kMaxStreamBufferBytes = uint64_t{1} << 30;

// Whether a stream of this setup can be served: known format and direction, sane rate and
// channel count, a period of at least one frame and sizes that fit (computed in 64 bits).
bool StreamSetupIsServable(uint32_t direction, uint32_t format, uint32_t rate, uint32_t channels,
                           uint32_t cb_threshold, uint32_t buffer_frames);

// When a stream's period number `periods` is due: start plus that many periods of
// frames_per_period frames at rate Hz, in nanoseconds.
int64_t PeriodDeadlineNs(int64_t start_ns, uint64_t periods, uint32_t frames_per_period,
                         uint32_t rate);

class CrasServer {
 public:
  // Binds the sockets and starts serving. Null (and *error set) on failure.
  static std::unique_ptr<CrasServer> Start(const ServerOptions& options,
                                           std::string* error = nullptr);
  ~CrasServer();
  CrasServer(const CrasServer&) = delete;
  CrasServer& operator=(const CrasServer&) = delete;

  std::vector<StreamInfo> Streams() const;
  // Waits until pred holds for the stream table, or the time-out passes.
  bool WaitFor(const std::function<bool(const std::vector<StreamInfo>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until exactly `clients` connections are open (the server closes a connection once it
  // sees its client hang up), or the time-out passes.
  bool WaitForClients(size_t clients,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Closes every client connection at once, as a crashing server would.
  void DropClients();
  const ServerOptions& options() const { return options_; }

 private:
  struct Impl;
  explicit CrasServer(const ServerOptions& options);

  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
};

// Both server sockets bound and listening, with a listen queue that is full and never served:
// a server too busy to take one more connection. Connecting to it blocks, or fails at once
// without blocking.
class SaturatedServer {
 public:
  static std::unique_ptr<SaturatedServer> Start(const std::string& socket_dir,
                                                std::string* error = nullptr);
  ~SaturatedServer();
  SaturatedServer(const SaturatedServer&) = delete;
  SaturatedServer& operator=(const SaturatedServer&) = delete;

 private:
  SaturatedServer() = default;
  std::vector<int> fds_;  // listeners and the connections that fill their queues
  std::vector<std::string> paths_;
};

}  // namespace cras_server
