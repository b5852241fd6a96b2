/*
 * Connects one CRAS client and one stream, and moves 16-bit PCM between the library's audio thread
 * and a stream's I/O thread through a ring four periods long. Open runs CreateAndConnect (format
 * checks, ring, client, connection), then Prepare (format, stream parameters, library thread,
 * stream), and returns the bridge only when both succeed. For playback, the I/O thread fills the
 * ring through AudioOutWrite and OnDataRequested drains it. For capture, OnDataReceived fills it
 * and AudioInRead drains it. Every drain goes through ConsumeInto, which keeps the count behind
 * frames().
 */
#include "cras_bridge.h"

#define LOG_TAG "android.hardware.audio.service.kel"
#include <log/log.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace android::hardware::audio::V6_0::implementation::cras {
namespace {

constexpr unsigned kConnectTimeoutMs = 1000;
constexpr auto kConsumeWait = std::chrono::milliseconds(100);
constexpr size_t kBytesPerSample = 2;
constexpr CRAS_CLIENT_TYPE kClientType = CRAS_CLIENT_TYPE_ARC;

}  // namespace

// Prepare runs only after CreateAndConnect returned 0, because it needs the client, rate and
// channel count that CreateAndConnect sets.
std::unique_ptr<CrasBridge> CrasBridge::Open(AUDIO_DIRECTION direction, const AudioConfig& config) {
  std::unique_ptr<CrasBridge> bridge(new CrasBridge());
  if (bridge->CreateAndConnect(direction, config) == 0 && bridge->Prepare() == 0) {
    ALOGI("Cras bridge opened.");
    return bridge;
  }
  return nullptr;  // the destructor releases whatever was created
}

int CrasBridge::CreateAndConnect(AUDIO_DIRECTION direction, const AudioConfig& config) {
  if (config.format != AudioFormat::PCM_16_BIT) {
    ALOGE("Cras Bridge does not support other formats except PCM_16_BIT");
    return -EINVAL;
  }
  sample_format_ = SND_PCM_FORMAT_S16_LE;
  cras_direction_ = direction == AUDIO_DIRECTION_INPUT ? CRAS_STREAM_INPUT : CRAS_STREAM_OUTPUT;
  ALOGI("%s",
        direction == AUDIO_DIRECTION_INPUT ? "Cras audio in bridge" : "Cras audio out bridge");
  direction_ = direction;
  sample_rate_ = config.sampleRateHz;
  channels_ = util::countChannels(config.channelMask);
  ALOGI("Cras bridge sample_rate %zu, channels %zu, cfg.frameCount %zu", sample_rate_, channels_,
        static_cast<size_t>(config.frameCount));
  frame_count_ = config.frameCount;
  frame_bytes_ = channels_ * kBytesPerSample;
  frames_ = 0;

  // A configuration that cannot make a ring (or a period) is refused here rather than dividing
  // by zero or overflowing the ring's 32-bit size later.
  const size_t capacity = frame_bytes_ * frame_count_ * 4;
  // The ring holds four periods: stereo with frameCount 480 gives 4 * 480 * 4 = 7680 bytes. The
  // division test catches a product that wrapped around size_t, and the last test keeps the size
  // within the int32_t the ring is built with.
  if (sample_rate_ == 0 || capacity == 0 || frame_count_ > INT32_MAX / 4 ||
      capacity / 4 / frame_count_ != frame_bytes_ || capacity > INT32_MAX) {
    ALOGE("Cras bridge cannot serve sample_rate %zu, channels %zu, frameCount %zu", sample_rate_,
          channels_, frame_count_);
    return -EINVAL;
  }
  ring_buffer_ = std::make_unique<RingBuffer>(static_cast<int32_t>(capacity));

  // The client is made for capture or playback to match the stream; on failure the pointer is
  // cleared so the destructor does not destroy it.
  int rc = cras_client_create_with_type(
      &client_, direction == AUDIO_DIRECTION_INPUT ? CRAS_CAPTURE : CRAS_PLAYBACK);
  if (rc < 0) {
    ALOGE("Couldn't create client. error %d", rc);
    client_ = nullptr;
    return rc;
  }
  rc = cras_client_connect_timeout(client_, kConnectTimeoutMs);
  if (rc < 0) {
    ALOGE("Couldn't connect to server. error %d", rc);
    cras_client_destroy(client_);
    client_ = nullptr;
    return rc;
  }
  ALOGI("Cras bridge CreateAndConnected");
  return 0;
}

int CrasBridge::Prepare() {
  format_ = cras_audio_format_create(sample_format_, sample_rate_, channels_);
  if (format_ == nullptr) {
    ALOGE("audio format create failed");
    return -ENOMEM;
  }
  // Period in microseconds, computed in 64 bits: 480 frames at 48000 Hz give 480 * 1000000 / 48000
  // = 10000 us. CreateAndConnect has already refused a zero rate.
  period_ = uint64_t{frame_count_} * 1000000 / sample_rate_;
  // The bridge is the user pointer the callbacks get back as their last argument; capture
  // registers OnDataReceived to fill the ring, playback OnDataRequested to drain it.
  stream_params_ = cras_client_stream_params_create(
      cras_direction_, 2 * frame_count_, frame_count_, 0, CRAS_STREAM_TYPE_DEFAULT, 0, this,
      direction_ == AUDIO_DIRECTION_INPUT ? OnDataReceived : OnDataRequested, OnStreamError,
      format_);
  if (stream_params_ == nullptr) {
    ALOGE("audio params create failed, error %d", 0);
    return -ENOMEM;
  }
  cras_client_stream_params_set_client_type(stream_params_, kClientType);
  // The library thread must run and the connection be confirmed before the stream is added; any
  // failure leaves the partial state to the destructor.
  int rc = cras_client_run_thread(client_);
  if (rc < 0) {
    ALOGE("cras_client run thread failed, error %d", rc);
    return rc;
  }
  rc = cras_client_connected_wait(client_);
  if (rc < 0) {
    ALOGE("cras_client_connected_wait, error %d", rc);
    return rc;
  }
  rc = cras_client_add_stream(client_, &stream_id_, stream_params_);
  if (rc < 0) {
    ALOGE("cras_client add stream failed, error %d", rc);
    return rc;
  }
  // Set only once the stream exists, so the destructor never removes a stream that was not added.
  stream_added_ = true;
  ALOGI("Cras bridge prepare ok, stream id %u", stream_id_);
  return 0;
}

CrasBridge::~CrasBridge() {
  ALOGI("Cras bridge deconstructed.");
  // Removing the stream and stopping the client return only once the library's threads have
  // let go of this bridge, so the ring can be freed after them.
  if (client_ != nullptr && stream_added_) cras_client_rm_stream(client_, stream_id_);
  stream_added_ = false;
  // Each release is guarded, so a bridge whose Open stopped at any step is torn down without
  // touching what was never made.
  if (client_ != nullptr) cras_client_stop(client_);
  if (stream_params_ != nullptr) cras_client_stream_params_destroy(stream_params_);
  if (format_ != nullptr) cras_audio_format_destroy(format_);
  if (client_ != nullptr) cras_client_destroy(client_);
  stream_params_ = nullptr;
  format_ = nullptr;
  client_ = nullptr;
  ring_buffer_.reset();
}

size_t CrasBridge::AudioOutWrite(const uint8_t* data, size_t bytes) {
  if (bytes == 0) {
    ALOGE("%s,%d, the audio data size to write must > 0", __func__, __LINE__);
    return 0;
  }
  // Whole frames only: the ring then always holds whole frames, and CRAS never gets a torn
  // one. A trailing partial frame is left for the caller's next write.
  const size_t whole = bytes - bytes % frame_bytes_;
  // Less than one frame takes nothing: 3 bytes against a 4-byte stereo frame return 0, while 10
  // bytes would take 8.
  if (whole == 0) return 0;
  // Waits at most one period for room, then returns what produce accepted; it returns 0 when no
  // room came in time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(period_);
  if (!ring_buffer_->waitForProduceAvailable(deadline)) return 0;
  return ring_buffer_->produce(data, whole);
}

size_t CrasBridge::ConsumeInto(uint8_t* out, size_t bytes) {
  auto chunk = ring_buffer_->getConsumeChunk();
  // Only one contiguous run is taken, so a request may get less than the ring holds: a 10-byte run
  // against a 16-byte request with 4-byte frames moves 8 bytes.
  size_t szBytes = std::min<size_t>(chunk.size(), bytes);
  szBytes -= szBytes % frame_bytes_;
  memcpy(out, chunk.data(), szBytes);
  LOG_ALWAYS_FATAL_IF(ring_buffer_->consume(chunk, szBytes) < szBytes);
  // Counted under the ring's lock, which the chunk still holds.
  frames_.fetch_add(szBytes / frame_bytes_, std::memory_order_relaxed);
  return szBytes;
}

size_t CrasBridge::AudioOutReadByFrames(uint8_t* out, size_t frames) {
  const size_t bytes = frames * frame_bytes_;
  if (bytes == 0 || ring_buffer_ == nullptr) {
    ALOGE("%s,%d, request audio data size must > 0", __func__, __LINE__);
    return 0;
  }
  // Waits at most 100 ms for data; on time-out CRAS is given 0 frames.
  if (!ring_buffer_->waitForConsumeAvailable(std::chrono::steady_clock::now() + kConsumeWait)) {
    return 0;
  }
  return ConsumeInto(out, bytes) / frame_bytes_;
}

ssize_t CrasBridge::AudioInRead(uint8_t* out, size_t bytes) {
  if (bytes == 0 || ring_buffer_ == nullptr) {
    ALOGE("%s,%d, request audio data size must > 0", __func__, __LINE__);
    return -EINVAL;
  }
  // Unlike playback, the request is not rounded first. ConsumeInto trims it, so a request smaller
  // than one frame reads 0.
  if (!ring_buffer_->waitForConsumeAvailable(std::chrono::steady_clock::now() + kConsumeWait)) {
    return 0;
  }
  return static_cast<ssize_t>(ConsumeInto(out, bytes));
}

int OnDataRequested(cras_client*, cras_stream_id_t, uint8_t* buffer, size_t frames, const timespec*,
                    void* bridge) {
  // Playback callback: fills CRAS's buffer from the ring and returns the frame count, or 0 when
  // the ring stayed empty for 100 ms.
  const size_t n = static_cast<CrasBridge*>(bridge)->AudioOutReadByFrames(buffer, frames);
  if (n == 0) ALOGE("%s read from message queue failed", __func__);
  return static_cast<int>(n);
}

int OnDataReceived(cras_client*, cras_stream_id_t, uint8_t* samples, size_t frames, const timespec*,
                   void* arg) {
  auto* bridge = static_cast<CrasBridge*>(arg);
  // Capture callback: stores the received frames in the ring, waiting at most one period for room,
  // and returns the frames stored, leaving a trailing partial frame uncounted.
  const size_t bytes = frames * bridge->frame_bytes_;
  if (bytes == 0) {
    ALOGE("%s,%d, the audio data size to write must > 0", "AudioInWriteByFrames", __LINE__);
  } else {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(bridge->period_);
    if (bridge->ring_buffer_->waitForProduceAvailable(deadline)) {
      const size_t p = bridge->ring_buffer_->produce(samples, bytes);
      // Storing less than one frame is treated as a failure and falls through to the log line.
      if (p >= bridge->frame_bytes_) return static_cast<int>(p / bridge->frame_bytes_);
    }
  }
  ALOGE("%s write to message queue failed", __func__);
  return 0;
}

int OnStreamError(cras_client*, cras_stream_id_t, int error, void* bridge) {
  // The stream stays registered; its port reports the failure so that its owner replaces it.
  if (bridge != nullptr)
    static_cast<CrasBridge*>(bridge)->stream_failed_.store(true, std::memory_order_release);
  // The library reports positive errno values; a negative one reads the same.
  ALOGE("Stream error %s", strerror(error < 0 ? -error : error));
  return 0;
}

}  // namespace android::hardware::audio::V6_0::implementation::cras
