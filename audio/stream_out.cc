/*
 * Runs the playback side: WriteThread owns the command, status and data queues and a
 * DevicePortSink, and StreamOut hands the queues' descriptors out from prepareForWriting. On each
 * WRITE command the thread drains everything queued into buffer(), scales it by the stream's
 * volume and writes it to the sink, or drains and discards it when there is no sink. setVolume
 * stores the volume in an atomic that the thread reads on each write, and getLatency serves both
 * the direct call and the GET_LATENCY command. Most other playback controls are refused with
 * NOT_SUPPORTED.
 */
#include "stream_out.h"

#define LOG_TAG "android.hardware.audio.service.kel"
#include <log/log.h>

#include <cerrno>
#include <cstring>

namespace android::hardware::audio::V6_0::implementation {
namespace {

constexpr char kSourcePath[] = "vendor/kel/android/audio/stream_out";

using WriteCommand = IStreamOut::WriteCommand;
using WriteStatus = IStreamOut::WriteStatus;

}  // namespace

// The command and status queues hold one message each; the two event bits are passed in the
// opposite order from the read thread's.
WriteThread::WriteThread(StreamOut* stream, size_t frameSize, size_t framesCount)
    : StreamIOThread("WriteThread", kNotEmpty, kNotFull),
      mStream(stream),
      mCommandMQ(std::make_unique<CommandMQ>(1)),
      mStatusMQ(std::make_unique<StatusMQ>(1)),
      mDataMQ(std::make_unique<DataMQ>(frameSize * framesCount, /*configureEventFlagWord=*/true)) {
  start(mCommandMQ->isValid(), mDataMQ->isValid(), mStatusMQ->isValid(),
        mDataMQ->getEventFlagWord());
}

// Runs while mSink and the queues are still alive.
WriteThread::~WriteThread() { finish(); }

bool WriteThread::createPort() {
  // Sized to the data queue, so draining all of it in doWrite fits in buffer().
  allocateBuffer(mDataMQ->getQuantumCount());
  const StreamCommon& common = mStream->common();
  // Unlike the capture source, the sink is made without the thread's port clock.
  mSink = DevicePortSink::create(common.getDeviceAddress(), common.getAudioConfig(),
                                 common.getFlags(), mStream->frames());
  return mSink != nullptr;
}

bool WriteThread::processNextCommand() {
  WriteCommand command;
  if (!mCommandMQ->read(&command)) return false;
  processCommand(command);
  return true;
}

void WriteThread::processCommand(WriteCommand command) {
  WriteStatus status;
  memset(static_cast<void*>(&status), 0, sizeof(status));  // every byte, the union's too
  switch (command) {
    case WriteCommand::WRITE:
      // Without a sink the data is still drained, so the client sees room again, and INVALID_STATE
      // is reported.
      if (mSink != nullptr) {
        doWrite(status);
      } else {
        discardData(status);
      }
      break;
    case WriteCommand::GET_PRESENTATION_POSITION:
      if (mSink != nullptr) {
        status.retval = mSink->getPresentationPosition(status.reply.presentationPosition.frames,
                                                       status.reply.presentationPosition.timeStamp);
      } else {
        status.retval = Result::INVALID_STATE;
      }
      break;
    case WriteCommand::GET_LATENCY:
      status.retval = Result::OK;
      // Answered even without a sink, from the configuration alone.
      status.reply.latencyMs = mStream->getLatency();
      break;
    default:
      ALOGE("WriteThread::%s:%d: Unknown write thread command code %d", __func__, __LINE__,
            static_cast<int>(command));
      AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
      status.retval = Result::NOT_SUPPORTED;
      break;
  }
  status.replyTo = command;
  // The bare text: unlike the read thread's, this line names no function.
  if (!mStatusMQ->write(&status)) ALOGE("status message queue write failed");
}

void WriteThread::doWrite(WriteStatus& status) {
  const size_t availToRead = mDataMQ->availableToRead();
  status.retval = Result::OK;
  status.reply.written = 0;
  // A failed read reports OK with 0 written.
  if (!mDataMQ->read(buffer(), availToRead)) {
    ALOGE("WriteThread::%s:%d: mDataMQ.read failed", __func__, __LINE__);
    return;
  }
  // Volume is applied in place before the sink sees the bytes.
  applyVolume(availToRead);
  status.reply.written = doWriteImpl(availToRead);
}

size_t WriteThread::doWriteImpl(size_t bytes) {
  // The low 32 bits are the count; a negative one is minus an errno value.
  const auto result = static_cast<int32_t>(mSink->write(buffer(), bytes));
  // On failure the full request is reported as written.
  if (result < 0) {
    ALOGE("WriteThread::%s:%d: DevicePortSink::write failed with %s", __func__, __LINE__,
          strerror(-result));
    // CRAS has given up on the stream (its server went away): the next command makes a new one.
    if (result == -EPIPE) portLost();
    return bytes;
  }
  return static_cast<size_t>(result);
}

void WriteThread::applyVolume(size_t bytes) {
  const int32_t volume = mStream->getVolume();
  // At unity the samples are left untouched and no time is spent on them.
  if (volume == StreamOut::kUnityVolume) return;
  uint8_t* data = buffer();
  // The bytes are taken as 16-bit samples; memcpy avoids unaligned access, and an odd last byte is
  // left alone.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    int16_t sample;
    // With volume 8192, a sample of 1000 becomes (8192000 + 8192) / 16384 = 500 and -1000 becomes
    // -499.
    memcpy(&sample, data + i, sizeof(sample));
    // Rounded, then truncated toward zero by the division.
    sample = static_cast<int16_t>((int32_t{sample} * volume + 8192) / 16384);
    memcpy(data + i, &sample, sizeof(sample));
  }
}

void WriteThread::discardData(WriteStatus& status) {
  const size_t availToRead = mDataMQ->availableToRead();
  // Only drained when a buffer exists and the queued bytes fit in it.
  if (buffer() != nullptr && availToRead <= mDataMQ->getQuantumCount()) {
    mDataMQ->read(buffer(), availToRead);
  }
  status.retval = Result::INVALID_STATE;
  status.reply.written = 0;
}

StreamOut::StreamOut(const sp<IDevice>& device, DeviceRelease unrefDevice, int32_t ioHandle,
                     const DeviceAddress& address, const AudioConfig& config, int32_t flags,
                     const SourceMetadata& sourceMetadata)
    : StreamBase(kSourcePath, device, unrefDevice, ioHandle, address, config, flags),
      mSourceMetadata(sourceMetadata) {}

StreamOut::~StreamOut() { releaseOnDestruction(); }

Return<Result> StreamOut::standby() { return standbyImpl("!mWriteThread->standby()"); }

Return<uint32_t> StreamOut::getLatency() {
  const AudioConfig& config = common().getAudioConfig();
  // A zero rate returns 0 instead of dividing by zero.
  if (config.sampleRateHz == 0) return 0;
  // For example 480 frames at 48000 Hz give 480 × 1000 / 48000 = 10 ms.
  return static_cast<uint32_t>(config.frameCount * 1000 / config.sampleRateHz);
}

Return<Result> StreamOut::setVolume(float left, float right) {
  // Written this way round, NaN fails every comparison and is refused.
  if (!(left >= 0.0f && left <= 1.0f && right >= 0.0f && right <= 1.0f)) {
    AUDIO_LOG_FAILURE(Result::INVALID_ARGUMENTS);
    return Result::INVALID_ARGUMENTS;
  }
  // The stored value is the average of the two channels scaled to kUnityVolume and truncated: left
  // 1.0 and right 0.5 give 0.75 × kUnityVolume. Relaxed order is enough because the write thread
  // reads just this one value.
  mVolume.store(static_cast<uint16_t>((left + right) * kUnityVolume * 0.5f),
                std::memory_order_relaxed);
  return Result::OK;
}

Return<void> StreamOut::prepareForWriting(uint32_t frameSize, uint32_t framesCount,
                                          prepareForWriting_cb _hidl_cb) {
  MQDescriptorSync<WriteCommand> commandDesc;
  MQDescriptorSync<uint8_t> dataDesc;
  MQDescriptorSync<WriteStatus> statusDesc;
  ThreadInfo threadInfo;
  // On failure the lambda never runs and the callback carries default descriptors.
  const Result retval = prepareThread<WriteThread>(
      __func__, frameSize, framesCount,
      [&](const WriteThread& thread) {
        commandDesc = *thread.commandMQ()->getDesc();
        dataDesc = *thread.dataMQ()->getDesc();
        statusDesc = *thread.statusMQ()->getDesc();
      },
      threadInfo);
  _hidl_cb(retval, commandDesc, dataDesc, statusDesc, threadInfo);
  return Void();
}

Return<void> StreamOut::getRenderPosition(getRenderPosition_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, 0);
  return Void();
}

Return<void> StreamOut::getNextWriteTimestamp(getNextWriteTimestamp_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, 0);
  return Void();
}

Return<Result> StreamOut::setCallback(const sp<IStreamOutCallback>&) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<Result> StreamOut::clearCallback() {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<Result> StreamOut::setEventCallback(const sp<IStreamOutEventCallback>&) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> StreamOut::supportsPauseAndResume(supportsPauseAndResume_cb _hidl_cb) {
  // Neither pause nor resume is offered, in line with the refusals of pause and resume below.
  _hidl_cb(false, false);
  return Void();
}

Return<Result> StreamOut::pause() {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<Result> StreamOut::resume() {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<bool> StreamOut::supportsDrain() { return false; }

Return<Result> StreamOut::drain(AudioDrain) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

// Queued data cannot be dropped on request; only discardData drains it, and only when there is no
// sink.
Return<Result> StreamOut::flush() {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> StreamOut::getPresentationPosition(getPresentationPosition_cb _hidl_cb) {
  // Positions travel through the command queue only.
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, 0, TimeSpec());
  return Void();
}

Return<Result> StreamOut::selectPresentation(int32_t, int32_t) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

// The metadata is accepted and ignored.
Return<void> StreamOut::updateSourceMetadata(const SourceMetadata&) { return Void(); }

Return<void> StreamOut::getDualMonoMode(getDualMonoMode_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, DualMonoMode::OFF);
  return Void();
}

Return<Result> StreamOut::setDualMonoMode(DualMonoMode) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> StreamOut::getAudioDescriptionMixLevel(getAudioDescriptionMixLevel_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, 0);
  return Void();
}

Return<Result> StreamOut::setAudioDescriptionMixLevel(AudioDescriptionMixLevel) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> StreamOut::getPlaybackRateParameters(getPlaybackRateParameters_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, PlaybackRate());
  return Void();
}

Return<Result> StreamOut::setPlaybackRateParameters(const PlaybackRate&) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

}  // namespace android::hardware::audio::V6_0::implementation
