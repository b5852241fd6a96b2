/*
 * Extends IDevice with the primary device's voice, mode, BtSco, BtHfp, TTY, HAC and rotation
 * settings, so an sp<IPrimaryDevice> also serves every IDevice method. Setters return a Result
 * directly, and getters deliver a Result and a value through a callback. The default factory's
 * openPrimaryDevice replies NOT_SUPPORTED with nullptr, so a caller of that factory never gets an
 * object of this type.
 */
#pragma once

#include <android/hardware/audio/6.0/IDevice.h>

namespace android::hardware::audio::V6_0 {

struct IPrimaryDevice : public IDevice {
  DECLARE_HIDL_SERVICE_INTERFACE(IPrimaryDevice, "android.hardware.audio@6.0::IPrimaryDevice")

  using AudioMode = common::V6_0::AudioMode;

  // The values are fixed at 0 to 3 and cross the interface as int32_t, so renumbering them changes
  // what a peer reads.
  enum class TtyMode : int32_t { OFF = 0, VCO = 1, HCO = 2, FULL = 3 };
  // The values are indices, not degrees: a 90 degree turn goes to updateRotation as DEG_90, which
  // is 1, and 270 degrees as DEG_270, which is 3.
  enum class Rotation : int32_t { DEG_0 = 0, DEG_90 = 1, DEG_180 = 2, DEG_270 = 3 };

  using getBtScoNrecEnabled_cb = std::function<void(Result retval, bool enabled)>;
  using getBtScoWidebandEnabled_cb = std::function<void(Result retval, bool enabled)>;
  using getBtHfpEnabled_cb = std::function<void(Result retval, bool enabled)>;
  using getTtyMode_cb = std::function<void(Result retval, TtyMode mode)>;
  using getHacEnabled_cb = std::function<void(Result retval, bool enabled)>;

  virtual Return<Result> setVoiceVolume(float volume) = 0;
  virtual Return<Result> setMode(AudioMode mode) = 0;
  virtual Return<Result> setBtScoHeadsetDebugName(const hidl_string& name) = 0;
  virtual Return<void> getBtScoNrecEnabled(getBtScoNrecEnabled_cb _hidl_cb) = 0;
  virtual Return<Result> setBtScoNrecEnabled(bool enabled) = 0;
  virtual Return<void> getBtScoWidebandEnabled(getBtScoWidebandEnabled_cb _hidl_cb) = 0;
  virtual Return<Result> setBtScoWidebandEnabled(bool enabled) = 0;
  virtual Return<void> getBtHfpEnabled(getBtHfpEnabled_cb _hidl_cb) = 0;
  virtual Return<Result> setBtHfpEnabled(bool enabled) = 0;
  virtual Return<Result> setBtHfpSampleRate(uint32_t sampleRateHz) = 0;
  virtual Return<Result> setBtHfpVolume(float volume) = 0;
  virtual Return<void> getTtyMode(getTtyMode_cb _hidl_cb) = 0;
  virtual Return<Result> setTtyMode(TtyMode mode) = 0;
  virtual Return<void> getHacEnabled(getHacEnabled_cb _hidl_cb) = 0;
  virtual Return<Result> setHacEnabled(bool enabled) = 0;
  virtual Return<Result> updateRotation(Rotation rotation) = 0;
};

}  // namespace android::hardware::audio::V6_0
