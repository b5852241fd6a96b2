/*
 * Runs the capture side: ReadThread owns the command, status and data queues and a
 * DevicePortSource, and StreamIn hands the queues' descriptors out from prepareForReading. Each
 * READ command is served by reading at most one buffer's worth from the source into buffer() and
 * writing that into the data queue, with the result posted on the status queue. A failed read is
 * replaced by silence, and a broken source is dropped only after that silence is queued.
 * StreamIn's other methods either report the fixed configuration through StreamBase or refuse.
 */
#include "stream_in.h"

#define LOG_TAG "android.hardware.audio.service.kel"
#include <log/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace android::hardware::audio::V6_0::implementation {
namespace {

constexpr char kSourcePath[] = "vendor/kel/android/audio/stream_in";

using ReadCommand = IStreamIn::ReadCommand;
using ReadParameters = IStreamIn::ReadParameters;
using ReadStatus = IStreamIn::ReadStatus;

}  // namespace

// The command and status queues hold one message each; the data queue holds frameSize times
// framesCount bytes, for example 4 × 1024 = 4096.
ReadThread::ReadThread(StreamIn* stream, size_t frameSize, size_t framesCount)
    : StreamIOThread("ReadThread", kNotFull, kNotEmpty),
      mStream(stream),
      mCommandMQ(std::make_unique<CommandMQ>(1)),
      mStatusMQ(std::make_unique<StatusMQ>(1)),
      mDataMQ(std::make_unique<DataMQ>(frameSize * framesCount, /*configureEventFlagWord=*/true)) {
  // start gets the validity of all three queues and the event flag word, so a failed allocation
  // leaves the thread not running and prepareThread reports INVALID_ARGUMENTS.
  start(mCommandMQ->isValid(), mDataMQ->isValid(), mStatusMQ->isValid(),
        mDataMQ->getEventFlagWord());
}

// finish runs here, while mSource and the queues still exist; they are destroyed only after this
// body.
ReadThread::~ReadThread() { finish(); }

bool ReadThread::createPort() {
  // The buffer is as large as the data queue, so doRead's capped request always fits in it.
  allocateBuffer(mDataMQ->getQuantumCount());
  const StreamCommon& common = mStream->common();
  // The source gets the stream's own frame counter, which outlives any one port.
  mSource = DevicePortSource::create(common.getDeviceAddress(), common.getAudioConfig(),
                                     common.getFlags(), mStream->frames(), portClock());
  return mSource != nullptr;
}

void ReadThread::releasePort() {
  // A new source (and with it a synthesised source's clock and tone) starts with a new buffer.
  mSource.reset();
  freeBuffer();
}

bool ReadThread::processNextCommand() {
  ReadParameters parameters;
  // An empty command queue yields false and no reply.
  if (!mCommandMQ->read(&parameters)) return false;
  processCommand(parameters);
  return true;
}

void ReadThread::processCommand(const ReadParameters& parameters) {
  ReadStatus status;
  // Zeroed so that no leftover stack bytes of the reply travel through the status queue.
  memset(static_cast<void*>(&status), 0, sizeof(status));  // every byte, the union's too
  switch (parameters.command) {
    case ReadCommand::READ:
      doRead(parameters.params.read, status);
      break;
    case ReadCommand::GET_CAPTURE_POSITION:
      if (mSource != nullptr) {
        status.retval = mSource->getCapturePosition(status.reply.capturePosition.frames,
                                                    status.reply.capturePosition.time);
      } else {
        status.retval = Result::INVALID_STATE;
      }
      break;
    default:
      ALOGE("ReadThread::%s:%d: Unknown read thread command code %d", __func__, __LINE__,
            static_cast<int>(parameters.command));
      AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
      status.retval = Result::NOT_SUPPORTED;
      break;
  }
  // Every command, known or not, gets a reply tagged with its code.
  status.replyTo = parameters.command;
  if (!mStatusMQ->write(&status)) {
    ALOGE("ReadThread::%s:%d: status message queue write failed", __func__, __LINE__);
  }
}

void ReadThread::doRead(uint64_t wanted, ReadStatus& status) {
  if (mSource == nullptr) {
    // No port (none could be made yet): nothing to hand out.
    status.retval = Result::INVALID_STATE;
    status.reply.read = 0;
    return;
  }
  // The request comes from the other side: never more than the buffer holds, whatever the
  // queue's counters say.
  const size_t bytes = static_cast<size_t>(
      std::min<uint64_t>({wanted, mDataMQ->availableToWrite(), mDataMQ->getQuantumCount()}));
  // For example a request of 4096 bytes with 1024 bytes free in a 2048-byte queue reads 1024
  // bytes.
  const size_t got = doReadImpl(bytes);
  if (!mDataMQ->write(buffer(), got)) {
    ALOGE("ReadThread::%s:%d: mDataMQ.write failed", __func__, __LINE__);
  }
  status.retval = Result::OK;
  status.reply.read = got;
  // The lost source is handled only after the write above, because the silence still sits in
  // buffer().
  if (mLostSource) {
    mLostSource = false;
    portLost();
  }
}

size_t ReadThread::doReadImpl(size_t bytes) {
  // The low 32 bits are the count; a negative one is minus an errno value.
  const auto result = static_cast<int32_t>(mSource->read(buffer(), bytes));
  // On failure the whole request is reported as read, filled with zeros.
  if (result < 0) {
    memset(buffer(), 0, bytes);
    ALOGE("StreamInReadThread::%s:%d pcm_read failed with %s", __func__, __LINE__,
          strerror(-result));
    // CRAS has given up on the stream (its server went away): the next command makes a new one.
    // The silence handed out now lives in the buffer, which must stay until it is queued.
    if (result == -EPIPE) mLostSource = true;
    return bytes;
  }
  return static_cast<size_t>(result);
}

StreamIn::StreamIn(const sp<IDevice>& device, DeviceRelease unrefDevice, int32_t ioHandle,
                   const DeviceAddress& address, const AudioConfig& config, int32_t flags,
                   const SinkMetadata& sinkMetadata)
    : StreamBase(kSourcePath, device, unrefDevice, ioHandle, address, config, flags),
      mSinkMetadata(sinkMetadata) {}

StreamIn::~StreamIn() { releaseOnDestruction(); }

Return<Result> StreamIn::standby() { return standbyImpl("!mReadThread->standby()"); }

Return<void> StreamIn::getAudioSource(getAudioSource_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, static_cast<AudioSource>(0));
  return Void();
}

Return<Result> StreamIn::setGain(float) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> StreamIn::updateSinkMetadata(const SinkMetadata&) { return Void(); }

Return<void> StreamIn::prepareForReading(uint32_t frameSize, uint32_t framesCount,
                                         prepareForReading_cb _hidl_cb) {
  MQDescriptorSync<ReadParameters> commandDesc;
  MQDescriptorSync<uint8_t> dataDesc;
  MQDescriptorSync<ReadStatus> statusDesc;
  ThreadInfo threadInfo;
  // If prepareThread fails the lambda never runs and the callback gets default descriptors along
  // with the error.
  const Result retval = prepareThread<ReadThread>(
      __func__, frameSize, framesCount,
      [&](const ReadThread& thread) {
        commandDesc = *thread.commandMQ()->getDesc();
        dataDesc = *thread.dataMQ()->getDesc();
        statusDesc = *thread.statusMQ()->getDesc();
      },
      threadInfo);
  _hidl_cb(retval, commandDesc, dataDesc, statusDesc, threadInfo);
  return Void();
}

Return<uint32_t> StreamIn::getInputFramesLost() { return 0; }

Return<void> StreamIn::getCapturePosition(getCapturePosition_cb _hidl_cb) {
  // Positions travel through the command queue only.
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, 0, 0);
  return Void();
}

Return<void> StreamIn::getActiveMicrophones(getActiveMicrophones_cb _hidl_cb) {
  // The reply always lists exactly one microphone.
  _hidl_cb(Result::OK, hidl_vec<MicrophoneInfo>{util::getMicrophoneInfo()});
  return Void();
}

Return<Result> StreamIn::setMicrophoneDirection(MicrophoneDirection) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<Result> StreamIn::setMicrophoneFieldDimension(float) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

}  // namespace android::hardware::audio::V6_0::implementation
