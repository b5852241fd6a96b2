#pragma once

// vendor.kel.input@1.0::IKelInputManager: hands Android's input reader the queue of host input.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/MQDescriptor.h>
#include <vendor/kel/input/1.0/types.h>

#include <functional>

// Defined by the interface's library, which also carries it across processes: every user of the
// interface refers to it, so the library is loaded wherever it is used.
extern "C" const int vendor_kel_input_V1_0_interfaces;
[[gnu::used]] static const int* const kVendorKelInputV1_0Interfaces =
    &vendor_kel_input_V1_0_interfaces;

namespace vendor::kel::input::V1_0 {

struct IKelInputManager : public ::android::hidl::base::V1_0::IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(IKelInputManager, "vendor.kel.input@1.0::IKelInputManager")

  // ret: whether the queue is ready; mqDesc: the synchronized queue of CompatEvent to map.
  using configureClientInboxSyncReadWrite_cb = std::function<void(
      bool ret, const ::android::hardware::MQDescriptorSync<CompatEvent>& mqDesc)>;
  virtual ::android::hardware::Return<void> configureClientInboxSyncReadWrite(
      configureClientInboxSyncReadWrite_cb _hidl_cb) = 0;
};

}  // namespace vendor::kel::input::V1_0
