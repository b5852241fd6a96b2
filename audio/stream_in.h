#pragma once

// A capture stream of the primary device. The audio server asks for audio through the command
// queue; the stream's read thread takes it from the device port, puts it in the data queue and
// answers in the status queue.

#include <android/hardware/audio/6.0/IStreamIn.h>
#include <fmq/MessageQueue.h>

#include <memory>

#include "device_port_source.h"
#include "io_thread.h"
#include "stream_common.h"

namespace android::hardware::audio::V6_0::implementation {

using ::android::hardware::kSynchronizedReadWrite;
using ::android::hardware::MessageQueue;
using ::android::hardware::MQDescriptorSync;
using ::android::hardware::audio::common::V6_0::AudioSource;
using ::android::hardware::audio::common::V6_0::SinkMetadata;

class StreamIn;

class ReadThread : public StreamIOThread {
 public:
  using Stream = StreamIn;
  using CommandMQ = MessageQueue<IStreamIn::ReadParameters, kSynchronizedReadWrite>;
  using DataMQ = MessageQueue<uint8_t, kSynchronizedReadWrite>;
  using StatusMQ = MessageQueue<IStreamIn::ReadStatus, kSynchronizedReadWrite>;

  // Makes the three queues and the event flag, then starts the loop; isRunning() tells whether
  // all of that worked.
  ReadThread(StreamIn* stream, size_t frameSize, size_t framesCount);
  ~ReadThread() override;

  const CommandMQ* commandMQ() const { return mCommandMQ.get(); }
  const DataMQ* dataMQ() const { return mDataMQ.get(); }
  const StatusMQ* statusMQ() const { return mStatusMQ.get(); }

 private:
  bool hasPort() const override { return mSource != nullptr; }
  bool createPort() override;
  void releasePort() override;
  bool processNextCommand() override;

  void processCommand(const IStreamIn::ReadParameters& parameters);
  void doRead(uint64_t wanted, IStreamIn::ReadStatus& status);
  size_t doReadImpl(size_t bytes);

  StreamIn* const mStream;
  std::unique_ptr<CommandMQ> mCommandMQ;
  std::unique_ptr<StatusMQ> mStatusMQ;
  std::unique_ptr<DataMQ> mDataMQ;
  std::unique_ptr<DevicePortSource> mSource;
  bool mLostSource = false;  // the source failed for good during this read
};

class StreamIn : public StreamBase<IStreamIn> {
 public:
  StreamIn(const sp<IDevice>& device, DeviceRelease unrefDevice, int32_t ioHandle,
           const DeviceAddress& address, const AudioConfig& config, int32_t flags,
           const SinkMetadata& sinkMetadata);
  ~StreamIn() override;

  Return<Result> standby() override;
  Return<void> getAudioSource(getAudioSource_cb _hidl_cb) override;
  Return<Result> setGain(float gain) override;
  Return<void> updateSinkMetadata(const SinkMetadata& sinkMetadata) override;
  Return<void> prepareForReading(uint32_t frameSize, uint32_t framesCount,
                                 prepareForReading_cb _hidl_cb) override;
  Return<uint32_t> getInputFramesLost() override;
  Return<void> getCapturePosition(getCapturePosition_cb _hidl_cb) override;
  Return<void> getActiveMicrophones(getActiveMicrophones_cb _hidl_cb) override;
  Return<Result> setMicrophoneDirection(MicrophoneDirection direction) override;
  Return<Result> setMicrophoneFieldDimension(float zoom) override;

 private:
  const SinkMetadata mSinkMetadata;
};

}  // namespace android::hardware::audio::V6_0::implementation
