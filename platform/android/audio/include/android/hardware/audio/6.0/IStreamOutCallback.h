#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Status.h>

namespace android::hardware::audio::V6_0 {

// Told by a non-blocking output stream when a write, a drain or an error completes.
struct IStreamOutCallback : public ::android::hidl::base::V1_0::IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(IStreamOutCallback,
                                 "android.hardware.audio@6.0::IStreamOutCallback")

  virtual Return<void> onWriteReady() = 0;
  virtual Return<void> onDrainReady() = 0;
  virtual Return<void> onError() = 0;
};

}  // namespace android::hardware::audio::V6_0
