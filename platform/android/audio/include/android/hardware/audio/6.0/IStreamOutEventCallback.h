/*
 * Declares the single callback that a stream calls when its codec format changes, passing the
 * format's metadata as an opaque byte vector; IStreamOut::setEventCallback registers it.
 */
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Status.h>

namespace android::hardware::audio::V6_0 {

struct IStreamOutEventCallback : public ::android::hidl::base::V1_0::IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(IStreamOutEventCallback,
                                 "android.hardware.audio@6.0::IStreamOutEventCallback")

  virtual Return<void> onCodecFormatChanged(const hidl_vec<uint8_t>& audioMetadata) = 0;
};

}  // namespace android::hardware::audio::V6_0
