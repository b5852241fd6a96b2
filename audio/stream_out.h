#pragma once

// A playback stream of the primary device. Audio travels outside the HIDL calls: the audio
// server fills the data queue and sends commands through the command queue; the stream's write
// thread hands the data to the device port and answers in the status queue.

#include <android/hardware/audio/6.0/IStreamOut.h>
#include <fmq/MessageQueue.h>

#include <atomic>
#include <memory>

#include "device_port_sink.h"
#include "io_thread.h"
#include "stream_common.h"

namespace android::hardware::audio::V6_0::implementation {

using ::android::hardware::kSynchronizedReadWrite;
using ::android::hardware::MessageQueue;
using ::android::hardware::MQDescriptorSync;
using ::android::hardware::audio::common::V6_0::SourceMetadata;

class StreamOut;

class WriteThread : public StreamIOThread {
 public:
  using Stream = StreamOut;
  using CommandMQ = MessageQueue<IStreamOut::WriteCommand, kSynchronizedReadWrite>;
  using DataMQ = MessageQueue<uint8_t, kSynchronizedReadWrite>;
  using StatusMQ = MessageQueue<IStreamOut::WriteStatus, kSynchronizedReadWrite>;

  // Makes the three queues and the event flag, then starts the loop; isRunning() tells whether
  // all of that worked.
  WriteThread(StreamOut* stream, size_t frameSize, size_t framesCount);
  ~WriteThread() override;

  const CommandMQ* commandMQ() const { return mCommandMQ.get(); }
  const DataMQ* dataMQ() const { return mDataMQ.get(); }
  const StatusMQ* statusMQ() const { return mStatusMQ.get(); }

 private:
  bool hasPort() const override { return mSink != nullptr; }
  bool createPort() override;
  void releasePort() override { mSink.reset(); }
  bool processNextCommand() override;

  void processCommand(IStreamOut::WriteCommand command);
  void doWrite(IStreamOut::WriteStatus& status);
  size_t doWriteImpl(size_t bytes);
  void applyVolume(size_t bytes);
  // A write without a port: the data is dropped (the audio server writes it again) and nothing
  // is reported written.
  void discardData(IStreamOut::WriteStatus& status);

  StreamOut* const mStream;
  std::unique_ptr<CommandMQ> mCommandMQ;
  std::unique_ptr<StatusMQ> mStatusMQ;
  std::unique_ptr<DataMQ> mDataMQ;
  std::unique_ptr<DevicePortSink> mSink;
};

class StreamOut : public StreamBase<IStreamOut> {
 public:
  StreamOut(const sp<IDevice>& device, DeviceRelease unrefDevice, int32_t ioHandle,
            const DeviceAddress& address, const AudioConfig& config, int32_t flags,
            const SourceMetadata& sourceMetadata);
  ~StreamOut() override;

  Return<Result> standby() override;
  Return<uint32_t> getLatency() override;
  Return<Result> setVolume(float left, float right) override;
  Return<void> prepareForWriting(uint32_t frameSize, uint32_t framesCount,
                                 prepareForWriting_cb _hidl_cb) override;
  Return<void> getRenderPosition(getRenderPosition_cb _hidl_cb) override;
  Return<void> getNextWriteTimestamp(getNextWriteTimestamp_cb _hidl_cb) override;
  Return<Result> setCallback(const sp<IStreamOutCallback>& callback) override;
  Return<Result> clearCallback() override;
  Return<Result> setEventCallback(const sp<IStreamOutEventCallback>& callback) override;
  Return<void> supportsPauseAndResume(supportsPauseAndResume_cb _hidl_cb) override;
  Return<Result> pause() override;
  Return<Result> resume() override;
  Return<bool> supportsDrain() override;
  Return<Result> drain(AudioDrain type) override;
  Return<Result> flush() override;
  Return<void> getPresentationPosition(getPresentationPosition_cb _hidl_cb) override;
  Return<Result> selectPresentation(int32_t presentationId, int32_t programId) override;
  Return<void> updateSourceMetadata(const SourceMetadata& sourceMetadata) override;
  Return<void> getDualMonoMode(getDualMonoMode_cb _hidl_cb) override;
  Return<Result> setDualMonoMode(DualMonoMode mode) override;
  Return<void> getAudioDescriptionMixLevel(getAudioDescriptionMixLevel_cb _hidl_cb) override;
  Return<Result> setAudioDescriptionMixLevel(AudioDescriptionMixLevel leveldB) override;
  Return<void> getPlaybackRateParameters(getPlaybackRateParameters_cb _hidl_cb) override;
  Return<Result> setPlaybackRateParameters(const PlaybackRate& playbackRate) override;

  // For the write thread: the gain in units of 1/16384.
  uint16_t getVolume() const { return mVolume.load(std::memory_order_relaxed); }
  static constexpr uint16_t kUnityVolume = 0x4000;

 private:
  const SourceMetadata mSourceMetadata;
  std::atomic<uint16_t> mVolume{kUnityVolume};
};

}  // namespace android::hardware::audio::V6_0::implementation
