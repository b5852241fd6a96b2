/*
 * Declares the operations that input and output streams share, which IStreamIn and IStreamOut
 * extend. These cover sample rate, channel mask and format (current, settable and supported),
 * effects, devices, parameters, hardware A/V sync, start, stop, standby and close. Scalar getters
 * return their value directly with no Result, while list getters pass a Result and the list to a
 * callback. createMmapBuffer and getMmapPosition return MmapBufferInfo and MmapPosition through
 * callbacks, again with a Result first.
 */
#pragma once

#include <android/hardware/audio/6.0/types.h>
#include <android/hardware/audio/common/6.0/types.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Status.h>

#include <functional>

namespace android::hardware::audio::V6_0 {

struct IStream : public ::android::hidl::base::V1_0::IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(IStream, "android.hardware.audio@6.0::IStream")

  using AudioFormat = common::V6_0::AudioFormat;
  using AudioHwSync = common::V6_0::AudioHwSync;

  using getSupportedSampleRates_cb =
      std::function<void(Result retval, const hidl_vec<uint32_t>& sampleRates)>;
  using getSupportedChannelMasks_cb =
      std::function<void(Result retval, const hidl_vec<uint32_t>& masks)>;
  using getSupportedFormats_cb =
      std::function<void(Result retval, const hidl_vec<AudioFormat>& formats)>;
  using getAudioProperties_cb =
      std::function<void(uint32_t sampleRateHz, uint32_t mask, AudioFormat format)>;
  using getDevices_cb = std::function<void(Result retval, const hidl_vec<DeviceAddress>& devices)>;
  using getParameters_cb =
      std::function<void(Result retval, const hidl_vec<ParameterValue>& parameters)>;
  using createMmapBuffer_cb = std::function<void(Result retval, const MmapBufferInfo& info)>;
  using getMmapPosition_cb = std::function<void(Result retval, const MmapPosition& position)>;

  // Scalar getters like this carry no Result, so only the transport status of the returned Return
  // can tell a caller that the call failed.
  virtual Return<uint64_t> getFrameSize() = 0;
  virtual Return<uint64_t> getFrameCount() = 0;
  virtual Return<uint64_t> getBufferSize() = 0;
  virtual Return<uint32_t> getSampleRate() = 0;
  // The answer depends on the format passed in, so the same stream can list different rates for
  // different formats; getSupportedChannelMasks works the same way.
  virtual Return<void> getSupportedSampleRates(AudioFormat format,
                                               getSupportedSampleRates_cb _hidl_cb) = 0;
  virtual Return<Result> setSampleRate(uint32_t sampleRateHz) = 0;
  virtual Return<uint32_t> getChannelMask() = 0;
  virtual Return<void> getSupportedChannelMasks(AudioFormat format,
                                                getSupportedChannelMasks_cb _hidl_cb) = 0;
  virtual Return<Result> setChannelMask(uint32_t mask) = 0;
  // Returns the format directly, with no Result; setFormat returns a Result, and
  // getSupportedFormats lists choices through a callback.
  virtual Return<AudioFormat> getFormat() = 0;
  virtual Return<void> getSupportedFormats(getSupportedFormats_cb _hidl_cb) = 0;
  virtual Return<Result> setFormat(AudioFormat format) = 0;
  // Unlike every other callback in this interface, getAudioProperties_cb has no Result, so rate,
  // mask and format arrive together with nothing to check but the transport status.
  virtual Return<void> getAudioProperties(getAudioProperties_cb _hidl_cb) = 0;
  // Effects are named by 64-bit ids; removeEffect takes the same id that addEffect was given.
  virtual Return<Result> addEffect(uint64_t effectId) = 0;
  virtual Return<Result> removeEffect(uint64_t effectId) = 0;
  virtual Return<Result> standby() = 0;
  virtual Return<void> getDevices(getDevices_cb _hidl_cb) = 0;
  virtual Return<Result> setDevices(const hidl_vec<DeviceAddress>& devices) = 0;
  virtual Return<Result> setHwAvSync(AudioHwSync hwAvSync) = 0;
  // Same key/value shape as IDevice::getParameters, with context carrying extra pairs next to the
  // keys being asked for.
  virtual Return<void> getParameters(const hidl_vec<ParameterValue>& context,
                                     const hidl_vec<hidl_string>& keys,
                                     getParameters_cb _hidl_cb) = 0;
  virtual Return<Result> setParameters(const hidl_vec<ParameterValue>& context,
                                       const hidl_vec<ParameterValue>& parameters) = 0;
  virtual Return<Result> start() = 0;
  virtual Return<Result> stop() = 0;
  // minSizeFrames is counted in frames; the resulting MmapBufferInfo comes back with a Result
  // through the callback.
  virtual Return<void> createMmapBuffer(int32_t minSizeFrames, createMmapBuffer_cb _hidl_cb) = 0;
  virtual Return<void> getMmapPosition(getMmapPosition_cb _hidl_cb) = 0;
  virtual Return<Result> close() = 0;
};

}  // namespace android::hardware::audio::V6_0
