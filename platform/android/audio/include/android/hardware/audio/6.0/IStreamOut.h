/*
 * Adds playback to IStream. prepareForWriting returns synchronized queues for WriteCommand values,
 * raw bytes and WriteStatus replies, plus a ThreadInfo, and each reply names the command it
 * answers. Latency, volume, position, pause and resume, drain and flush, presentation selection,
 * dual-mono mode, audio-description mix level and playback rate are handled by direct calls.
 * setCallback and setEventCallback register IStreamOutCallback and IStreamOutEventCallback objects
 * for the stream to call.
 */
#pragma once

#include <android/hardware/audio/6.0/IStream.h>
#include <android/hardware/audio/6.0/IStreamOutCallback.h>
#include <android/hardware/audio/6.0/IStreamOutEventCallback.h>
#include <hidl/MQDescriptor.h>

namespace android::hardware::audio::V6_0 {

struct IStreamOut : public IStream {
  DECLARE_HIDL_SERVICE_INTERFACE(IStreamOut, "android.hardware.audio@6.0::IStreamOut")

  using SourceMetadata = common::V6_0::SourceMetadata;
  using ThreadInfo = common::V6_0::ThreadInfo;

  // Commands of the command queue.
  enum class WriteCommand : int32_t {
    // The values 0, 1 and 2 are what cross the command queue and what replyTo echoes.
    WRITE = 0,
    GET_PRESENTATION_POSITION = 1,
    GET_LATENCY = 2,
  };

  // Replies of the status queue.
  struct WriteStatus {
    // retval defaults to OK, so a reply whose status field is never set reads as success.
    Result retval = Result::OK;
    // Picks the union member to read: written for WRITE, presentationPosition for
    // GET_PRESENTATION_POSITION, and latencyMs for GET_LATENCY.
    WriteCommand replyTo = WriteCommand::WRITE;
    // All three members share storage, so the one to read must be chosen by replyTo. The {}
    // initializer zero-fills only the first member, written.
    union Reply {
      uint64_t written;
      struct PresentationPosition {
        uint64_t frames;
        // Same TimeSpec that getPresentationPosition_cb delivers, so the queue reply and the
        // direct call agree in shape.
        TimeSpec timeStamp;
      } presentationPosition;
      // uint32_t, matching what getLatency returns directly.
      uint32_t latencyMs;
    } reply{};
  };

  using prepareForWriting_cb = std::function<void(
      Result retval, const MQDescriptorSync<WriteCommand>& commandMQ,
      const MQDescriptorSync<uint8_t>& dataMQ, const MQDescriptorSync<WriteStatus>& statusMQ,
      const ThreadInfo& threadInfo)>;
  using getRenderPosition_cb = std::function<void(Result retval, uint32_t dspFrames)>;
  using getNextWriteTimestamp_cb = std::function<void(Result retval, int64_t timestampUs)>;
  using supportsPauseAndResume_cb = std::function<void(bool supportsPause, bool supportsResume)>;
  using getPresentationPosition_cb =
      std::function<void(Result retval, uint64_t frames, const TimeSpec& timeStamp)>;
  using getDualMonoMode_cb = std::function<void(Result retval, DualMonoMode mode)>;
  using getAudioDescriptionMixLevel_cb =
      std::function<void(Result retval, AudioDescriptionMixLevel leveldB)>;
  using getPlaybackRateParameters_cb =
      std::function<void(Result retval, const PlaybackRate& playbackRate)>;

  // The direct-call counterpart of GET_LATENCY; it returns a bare uint32_t with no Result.
  virtual Return<uint32_t> getLatency() = 0;
  virtual Return<Result> setVolume(float left, float right) = 0;
  // Here the command queue's element is the bare WriteCommand, so unlike the input side's
  // ReadParameters, no argument travels with a command.
  virtual Return<void> prepareForWriting(uint32_t frameSize, uint32_t framesCount,
                                         prepareForWriting_cb _hidl_cb) = 0;
  virtual Return<void> getRenderPosition(getRenderPosition_cb _hidl_cb) = 0;
  virtual Return<void> getNextWriteTimestamp(getNextWriteTimestamp_cb _hidl_cb) = 0;
  // Takes an sp to the caller's callback object and returns a Result saying whether the stream
  // accepted it.
  virtual Return<Result> setCallback(const sp<IStreamOutCallback>& callback) = 0;
  virtual Return<Result> clearCallback() = 0;
  virtual Return<Result> setEventCallback(const sp<IStreamOutEventCallback>& callback) = 0;
  // The callback takes two bools and no Result, so a stream can report pause and resume support
  // separately.
  virtual Return<void> supportsPauseAndResume(supportsPauseAndResume_cb _hidl_cb) = 0;
  virtual Return<Result> pause() = 0;
  virtual Return<Result> resume() = 0;
  // Answered as a bare bool, with no Result.
  virtual Return<bool> supportsDrain() = 0;
  virtual Return<Result> drain(AudioDrain type) = 0;
  virtual Return<Result> flush() = 0;
  // The direct-call counterpart of GET_PRESENTATION_POSITION, returning frames and a TimeSpec with
  // a Result.
  virtual Return<void> getPresentationPosition(getPresentationPosition_cb _hidl_cb) = 0;
  virtual Return<Result> selectPresentation(int32_t presentationId, int32_t programId) = 0;
  virtual Return<void> updateSourceMetadata(const SourceMetadata& sourceMetadata) = 0;
  virtual Return<void> getDualMonoMode(getDualMonoMode_cb _hidl_cb) = 0;
  virtual Return<Result> setDualMonoMode(DualMonoMode mode) = 0;
  virtual Return<void> getAudioDescriptionMixLevel(getAudioDescriptionMixLevel_cb _hidl_cb) = 0;
  virtual Return<Result> setAudioDescriptionMixLevel(AudioDescriptionMixLevel leveldB) = 0;
  // Returns the current PlaybackRate through the callback with a Result; setPlaybackRateParameters
  // takes the same type.
  virtual Return<void> getPlaybackRateParameters(getPlaybackRateParameters_cb _hidl_cb) = 0;
  virtual Return<Result> setPlaybackRateParameters(const PlaybackRate& playbackRate) = 0;
};

}  // namespace android::hardware::audio::V6_0
