#pragma once

// vendor.kel.input@1.0::IKelInputManager: hands Android's input reader the queue of host input.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlTransportSupport.h>
#include <vendor/kel/input/1.0/types.h>

namespace vendor::kel::input::V1_0 {

struct IKelInputManager : public ::android::hidl::base::V1_0::IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(IKelInputManager, "vendor.kel.input@1.0::IKelInputManager")
};

}  // namespace vendor::kel::input::V1_0
