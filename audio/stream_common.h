#pragma once

// State and answers shared by the input and output streams.

#include <android/hardware/audio/6.0/IDevice.h>
#include <android/hardware/audio/6.0/IStream.h>
#include <android/hardware/audio/6.0/types.h>
#include <android/hardware/audio/common/6.0/types.h>
#include <android/log.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

#include <unistd.h>

#include <memory>
#include <mutex>

#include "io_thread.h"
#include "util.h"

namespace android::hardware::audio::V6_0::implementation {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::audio::common::V6_0::AudioHwSync;
using ::android::hardware::audio::common::V6_0::ThreadInfo;

class StreamCommon {
 public:
  StreamCommon(int32_t ioHandle, const DeviceAddress& device, const AudioConfig& config,
               int32_t flags);

  Return<uint64_t> getFrameSize() const;
  Return<uint64_t> getFrameCount() const;
  Return<uint64_t> getBufferSize() const;
  Return<uint32_t> getSampleRate() const;
  Return<void> getSupportedSampleRates(AudioFormat format,
                                       IStream::getSupportedSampleRates_cb _hidl_cb) const;
  Return<Result> setSampleRate(uint32_t sampleRateHz);
  Return<uint32_t> getChannelMask() const;
  Return<void> getSupportedChannelMasks(AudioFormat format,
                                        IStream::getSupportedChannelMasks_cb _hidl_cb) const;
  Return<Result> setChannelMask(uint32_t mask);
  Return<AudioFormat> getFormat() const;
  Return<void> getSupportedFormats(IStream::getSupportedFormats_cb _hidl_cb) const;
  Return<Result> setFormat(AudioFormat format);
  Return<void> getAudioProperties(IStream::getAudioProperties_cb _hidl_cb) const;
  Return<void> getDevices(IStream::getDevices_cb _hidl_cb) const;
  Return<Result> setDevices(const hidl_vec<DeviceAddress>& devices);

  int32_t getIoHandle() const { return mIoHandle; }
  const DeviceAddress& getDeviceAddress() const { return mDevice; }
  const AudioConfig& getAudioConfig() const { return mConfig; }
  int32_t getFlags() const { return mFlags; }

 private:
  const int32_t mIoHandle;
  const DeviceAddress mDevice;
  const AudioConfig mConfig;
  const int32_t mFlags;
};

// Called once when a stream lets its device go (on close or destruction).
using DeviceRelease = void (*)(IDevice* device);

// What the output and the input stream hold and answer alike: the device they were opened on,
// their StreamCommon, their frame counter and their I/O thread, the shared getters and setters,
// the fixed refusals, standby, close and the checks of a prepare call. Interface is IStreamOut or
// IStreamIn; the failure lines name the stream's own source.
// The failure line of a stream's method, from inside StreamBase.
#define STREAM_LOG_FAILURE(what) logFailure(__func__, __LINE__, #what)

template <class Interface>
class StreamBase : public Interface {
 public:
  Return<uint64_t> getFrameSize() override { return mCommon.getFrameSize(); }
  Return<uint64_t> getFrameCount() override { return mCommon.getFrameCount(); }
  Return<uint64_t> getBufferSize() override { return mCommon.getBufferSize(); }
  Return<uint32_t> getSampleRate() override { return mCommon.getSampleRate(); }
  Return<void> getSupportedSampleRates(AudioFormat format,
                                       IStream::getSupportedSampleRates_cb _hidl_cb) override {
    return mCommon.getSupportedSampleRates(format, _hidl_cb);
  }
  Return<Result> setSampleRate(uint32_t sampleRateHz) override {
    return mCommon.setSampleRate(sampleRateHz);
  }
  Return<uint32_t> getChannelMask() override { return mCommon.getChannelMask(); }
  Return<void> getSupportedChannelMasks(AudioFormat format,
                                        IStream::getSupportedChannelMasks_cb _hidl_cb) override {
    return mCommon.getSupportedChannelMasks(format, _hidl_cb);
  }
  Return<Result> setChannelMask(uint32_t mask) override { return mCommon.setChannelMask(mask); }
  Return<AudioFormat> getFormat() override { return mCommon.getFormat(); }
  Return<void> getSupportedFormats(IStream::getSupportedFormats_cb _hidl_cb) override {
    return mCommon.getSupportedFormats(_hidl_cb);
  }
  Return<Result> setFormat(AudioFormat format) override { return mCommon.setFormat(format); }
  Return<void> getAudioProperties(IStream::getAudioProperties_cb _hidl_cb) override {
    return mCommon.getAudioProperties(_hidl_cb);
  }
  Return<Result> addEffect(uint64_t) override {
    STREAM_LOG_FAILURE(Result::INVALID_ARGUMENTS);
    return Result::INVALID_ARGUMENTS;
  }
  Return<Result> removeEffect(uint64_t) override {
    STREAM_LOG_FAILURE(Result::INVALID_ARGUMENTS);
    return Result::INVALID_ARGUMENTS;
  }
  Return<void> getDevices(IStream::getDevices_cb _hidl_cb) override {
    return mCommon.getDevices(_hidl_cb);
  }
  Return<Result> setDevices(const hidl_vec<DeviceAddress>& devices) override {
    return mCommon.setDevices(devices);
  }
  Return<Result> setHwAvSync(AudioHwSync) override {
    STREAM_LOG_FAILURE(Result::NOT_SUPPORTED);
    return Result::NOT_SUPPORTED;
  }
  Return<void> getParameters(const hidl_vec<ParameterValue>&, const hidl_vec<hidl_string>& keys,
                             IStream::getParameters_cb _hidl_cb) override {
    if (keys.size() == 0) {
      _hidl_cb(Result::OK, {});
      return Void();
    }
    STREAM_LOG_FAILURE(Result::NOT_SUPPORTED);
    _hidl_cb(Result::NOT_SUPPORTED, {});
    return Void();
  }
  Return<Result> setParameters(const hidl_vec<ParameterValue>&,
                               const hidl_vec<ParameterValue>&) override {
    return Result::OK;
  }
  Return<Result> start() override {
    STREAM_LOG_FAILURE(Result::NOT_SUPPORTED);
    return Result::NOT_SUPPORTED;
  }
  Return<Result> stop() override {
    STREAM_LOG_FAILURE(Result::NOT_SUPPORTED);
    return Result::NOT_SUPPORTED;
  }
  Return<void> createMmapBuffer(int32_t, IStream::createMmapBuffer_cb _hidl_cb) override {
    STREAM_LOG_FAILURE(Result::NOT_SUPPORTED);
    _hidl_cb(Result::NOT_SUPPORTED, MmapBufferInfo());
    return Void();
  }
  Return<void> getMmapPosition(IStream::getMmapPosition_cb _hidl_cb) override {
    STREAM_LOG_FAILURE(Result::NOT_SUPPORTED);
    _hidl_cb(Result::NOT_SUPPORTED, MmapPosition());
    return Void();
  }
  Return<Result> close() override { return closeImpl(); }

  // For the stream's I/O thread.
  const StreamCommon& common() const { return mCommon; }
  // The stream's frame counter, written only by its I/O thread (through its port).
  uint64_t& frames() { return mFrames; }

 protected:
  StreamBase(const char* sourcePath, const sp<IDevice>& device, DeviceRelease unrefDevice,
             int32_t ioHandle, const DeviceAddress& address, const AudioConfig& config,
             int32_t flags)
      : mSourcePath(sourcePath),
        mDevice(device),
        mUnrefDevice(unrefDevice),
        mCommon(ioHandle, address, config, flags) {}
  ~StreamBase() override = default;

  // Destruction of a stream that was not closed lets its thread and device go as close does.
  // Called first by the derived destructor, while the thread can still see the whole stream.
  void releaseOnDestruction() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mDevice != nullptr) releaseLocked();
  }

  // Forwards a standby request to the thread, if there is one; standbyFailure is the fatal
  // message when the thread cannot be woken.
  Result standbyImpl(const char* standbyFailure) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mIOThread != nullptr && !mIOThread->standby()) {
      __android_log_assert(standbyFailure, kAudioLogTag, "%s", standbyFailure);
    }
    return Result::OK;
  }

  // The checks and thread start of prepareForWriting / prepareForReading (named by function):
  // INVALID_ARGUMENTS for sizes out of range or a thread that did not start, INVALID_STATE when
  // the stream has its thread already. On success the thread is kept, and publish (run under
  // the stream's lock) copies out what the reply needs; threadInfo gets this process and the
  // thread's published id.
  template <class Thread, class Publish>
  Result prepareThread(const char* function, uint32_t frameSize, uint32_t framesCount,
                       Publish publish, ThreadInfo& threadInfo) {
    if (frameSize == 0 || frameSize > 256 || framesCount == 0 || framesCount > 0x100000) {
      logFailure(function, __LINE__, "Result::INVALID_ARGUMENTS");
      return Result::INVALID_ARGUMENTS;
    }
    std::lock_guard<std::mutex> lock(mLock);
    if (mIOThread != nullptr || mDevice == nullptr) {
      logFailure(function, __LINE__, "Result::INVALID_STATE");
      return Result::INVALID_STATE;
    }
    auto thread = std::make_unique<Thread>(static_cast<typename Thread::Stream*>(this), frameSize,
                                           framesCount);
    if (!thread->isRunning()) {
      logFailure(function, __LINE__, "Result::INVALID_ARGUMENTS");
      return Result::INVALID_ARGUMENTS;
    }
    threadInfo.pid = getpid();
    threadInfo.tid = thread->getTid();
    publish(*thread);
    mIOThread = std::move(thread);
    return Result::OK;
  }

  // The failure line, naming the stream's source.
  void logFailure(const char* function, int line, const char* what) const {
    util::logFailure(mSourcePath, function, line, what);
  }

 private:
  Result closeImpl() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mDevice == nullptr) {
      STREAM_LOG_FAILURE(Result::INVALID_STATE);
      return Result::INVALID_STATE;
    }
    releaseLocked();
    return Result::OK;
  }

  void releaseLocked() {
    mIOThread.reset();  // asks the thread to exit and joins it
    if (mUnrefDevice != nullptr) mUnrefDevice(mDevice.get());
    mDevice.clear();
  }

  // Binder threads may call standby, close and prepare at once; the lock keeps the thread and
  // the device from going away under one of them.
  std::mutex mLock;
  const char* const mSourcePath;
  sp<IDevice> mDevice;
  const DeviceRelease mUnrefDevice;
  StreamCommon mCommon;
  std::unique_ptr<IOThread> mIOThread;
  uint64_t mFrames = 0;
};

}  // namespace android::hardware::audio::V6_0::implementation
