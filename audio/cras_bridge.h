#pragma once

// One CRAS client connection with one CRAS stream, and the ring that decouples the stream's I/O
// thread from the audio thread of the CRAS client library.

#include <cras_client.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ring_buffer.h"
#include "util.h"

namespace android::hardware::audio::V6_0::implementation::cras {

enum AUDIO_DIRECTION : int32_t {
  AUDIO_DIRECTION_OUTPUT = 0,
  AUDIO_DIRECTION_INPUT = 1,
};

int OnDataRequested(cras_client* client, cras_stream_id_t id, uint8_t* buffer, size_t frames,
                    const timespec* time, void* bridge);
int OnDataReceived(cras_client* client, cras_stream_id_t id, uint8_t* samples, size_t frames,
                   const timespec* time, void* bridge);
int OnStreamError(cras_client* client, cras_stream_id_t id, int error, void* bridge);

class CrasBridge {
 public:
  // A connected bridge with a running CRAS stream, or null.
  static std::unique_ptr<CrasBridge> Open(AUDIO_DIRECTION direction, const AudioConfig& config);
  ~CrasBridge();
  CrasBridge(const CrasBridge&) = delete;
  CrasBridge& operator=(const CrasBridge&) = delete;

  // Playback, output I/O thread: bytes accepted into the ring, waiting at most one period.
  size_t AudioOutWrite(const uint8_t* data, size_t bytes);
  // Playback, CRAS audio thread: frames copied out of one contiguous run of the ring.
  size_t AudioOutReadByFrames(uint8_t* out, size_t frames);
  // Capture, input I/O thread: bytes copied out, 0 after 100 ms without data, -EINVAL for
  // an empty request.
  ssize_t AudioInRead(uint8_t* out, size_t bytes);

  // Whether CRAS reported an error on the stream (its server went away, say): the stream no
  // longer moves audio and the port should be replaced.
  bool streamFailed() const { return stream_failed_.load(std::memory_order_acquire); }

  // Frames moved out of the ring so far.
  uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }
  size_t frame_bytes() const { return frame_bytes_; }
  uint64_t period_us() const { return period_; }
  const RingBuffer* ring_buffer() const { return ring_buffer_.get(); }

 private:
  friend int OnDataReceived(cras_client*, cras_stream_id_t, uint8_t*, size_t, const timespec*,
                            void*);
  friend int OnStreamError(cras_client*, cras_stream_id_t, int, void*);

  CrasBridge() = default;
  int CreateAndConnect(AUDIO_DIRECTION direction, const AudioConfig& config);
  int Prepare();
  // Takes one contiguous run of at most `bytes` (whole frames) out of the ring into `out`.
  size_t ConsumeInto(uint8_t* out, size_t bytes);

  cras_client* client_ = nullptr;
  cras_audio_format* format_ = nullptr;
  cras_stream_params* stream_params_ = nullptr;
  cras_stream_id_t stream_id_ = 0;
  bool stream_added_ = false;
  AUDIO_DIRECTION direction_ = AUDIO_DIRECTION_OUTPUT;
  CRAS_STREAM_DIRECTION cras_direction_ = CRAS_STREAM_OUTPUT;
  snd_pcm_format_t sample_format_ = SND_PCM_FORMAT_S16_LE;
  size_t sample_rate_ = 0;
  size_t channels_ = 0;
  size_t frame_count_ = 0;
  size_t frame_bytes_ = 0;
  // Written by the consuming thread, read by the position queries of the I/O thread.
  std::atomic<uint64_t> frames_{0};
  std::atomic<bool> stream_failed_{false};
  uint64_t period_ = 0;  // microseconds
  std::unique_ptr<RingBuffer> ring_buffer_;
};

}  // namespace android::hardware::audio::V6_0::implementation::cras
