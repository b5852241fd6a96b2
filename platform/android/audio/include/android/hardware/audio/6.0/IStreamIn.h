/*
 * Adds capture to IStream. prepareForReading returns three synchronized queues together with a
 * ThreadInfo: one carries ReadParameters commands, one carries raw bytes, and one carries
 * ReadStatus replies. Each reply names the command it answers, so a reader can match replies to
 * commands. Gain, sink metadata and microphone direction and field dimension are set by direct
 * calls, and position, lost frames and active microphones are read by direct calls.
 */
#pragma once

#include <android/hardware/audio/6.0/IStream.h>
#include <hidl/MQDescriptor.h>

namespace android::hardware::audio::V6_0 {

struct IStreamIn : public IStream {
  DECLARE_HIDL_SERVICE_INTERFACE(IStreamIn, "android.hardware.audio@6.0::IStreamIn")

  using AudioSource = common::V6_0::AudioSource;
  using SinkMetadata = common::V6_0::SinkMetadata;
  using ThreadInfo = common::V6_0::ThreadInfo;

  // Commands of the command queue.
  enum class ReadCommand : int32_t {
    // READ is 0, which is also the default in both ReadParameters and ReadStatus, so a
    // zero-initialized record names READ.
    READ = 0,
    GET_CAPTURE_POSITION = 1,
  };

  // command picks how params is read: for READ, params.read carries the command's argument, and
  // GET_CAPTURE_POSITION has no member of its own in params.
  struct ReadParameters {
    ReadCommand command = ReadCommand::READ;
    union Params {
      uint64_t read;
    } params{};
  };

  // Replies of the status queue.
  struct ReadStatus {
    // retval defaults to OK, so a reply whose status field is never set reads as success.
    Result retval = Result::OK;
    // Echoes the command being answered and picks the union member to read: read for READ, and
    // capturePosition for GET_CAPTURE_POSITION.
    ReadCommand replyTo = ReadCommand::READ;
    // The members share storage, so reading capturePosition.frames after a READ reply returns the
    // bytes of read; check replyTo first. The {} initializer zero-fills the first member, read.
    union Reply {
      uint64_t read;
      // frames and time match the pair that getCapturePosition_cb delivers, so the queue and the
      // direct call give the same shape of answer.
      struct CapturePosition {
        uint64_t frames;
        uint64_t time;
      } capturePosition;
    } reply{};
  };

  using getAudioSource_cb = std::function<void(Result retval, AudioSource source)>;
  using prepareForReading_cb = std::function<void(
      Result retval, const MQDescriptorSync<ReadParameters>& commandMQ,
      const MQDescriptorSync<uint8_t>& dataMQ, const MQDescriptorSync<ReadStatus>& statusMQ,
      const ThreadInfo& threadInfo)>;
  using getCapturePosition_cb = std::function<void(Result retval, uint64_t frames, uint64_t time)>;
  using getActiveMicrophones_cb =
      std::function<void(Result retval, const hidl_vec<MicrophoneInfo>& microphones)>;

  virtual Return<void> getAudioSource(getAudioSource_cb _hidl_cb) = 0;
  virtual Return<Result> setGain(float gain) = 0;
  virtual Return<void> updateSinkMetadata(const SinkMetadata& sinkMetadata) = 0;
  // Takes the frame size and frame count and answers with the three queue descriptors and a
  // ThreadInfo, all with a single Result.
  virtual Return<void> prepareForReading(uint32_t frameSize, uint32_t framesCount,
                                         prepareForReading_cb _hidl_cb) = 0;
  virtual Return<uint32_t> getInputFramesLost() = 0;
  // The direct-call counterpart of GET_CAPTURE_POSITION on the command queue.
  virtual Return<void> getCapturePosition(getCapturePosition_cb _hidl_cb) = 0;
  virtual Return<void> getActiveMicrophones(getActiveMicrophones_cb _hidl_cb) = 0;
  virtual Return<Result> setMicrophoneDirection(MicrophoneDirection direction) = 0;
  virtual Return<Result> setMicrophoneFieldDimension(float zoom) = 0;
};

}  // namespace android::hardware::audio::V6_0
