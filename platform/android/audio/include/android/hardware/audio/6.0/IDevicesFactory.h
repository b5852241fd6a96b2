/*
 * Declares the HAL entry point: openDevice looks a device up by name and openPrimaryDevice asks
 * for the primary one, each passing a Result and the device or nullptr to its callback. The
 * default factory opens only "usb" and answers INVALID_ARGUMENTS otherwise.
 */
#pragma once

#include <android/hardware/audio/6.0/IDevice.h>
#include <android/hardware/audio/6.0/IPrimaryDevice.h>

namespace android::hardware::audio::V6_0 {

struct IDevicesFactory : public ::android::hidl::base::V1_0::IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(IDevicesFactory, "android.hardware.audio@6.0::IDevicesFactory")

  using openDevice_cb = std::function<void(Result retval, const sp<IDevice>& result)>;
  using openPrimaryDevice_cb = std::function<void(Result retval, const sp<IPrimaryDevice>& result)>;

  virtual Return<void> openDevice(const hidl_string& device, openDevice_cb _hidl_cb) = 0;
  virtual Return<void> openPrimaryDevice(openPrimaryDevice_cb _hidl_cb) = 0;
};

}  // namespace android::hardware::audio::V6_0
