#pragma once

// State and answers shared by the input and output streams.

#include <android/hardware/audio/6.0/IStream.h>
#include <android/hardware/audio/6.0/types.h>
#include <android/hardware/audio/common/6.0/types.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

#include "util.h"

namespace android::hardware::audio::V6_0::implementation {

using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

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

}  // namespace android::hardware::audio::V6_0::implementation
