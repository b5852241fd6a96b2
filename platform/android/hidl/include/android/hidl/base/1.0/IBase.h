#pragma once

// The root of every HIDL interface: reference counted; calls are served in-process.

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>

#include <functional>
#include <string>

namespace android::hidl::base::V1_0 {
struct IBase;
}

namespace android::hardware {

// Told when the process serving an interface dies; in-process services never do.
struct hidl_death_recipient : virtual public RefBase {
  virtual void serviceDied(uint64_t cookie, const wp<::android::hidl::base::V1_0::IBase>& who) = 0;
};

}  // namespace android::hardware

namespace android::hidl::base::V1_0 {

struct IBase : virtual public ::android::RefBase {
  static constexpr const char* descriptor = "android.hidl.base@1.0::IBase";

  using interfaceDescriptor_cb = std::function<void(const ::android::hardware::hidl_string&)>;

  virtual bool isRemote() const { return false; }
  virtual ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) {
    cb(descriptor);
    return ::android::hardware::Void();
  }
  virtual ::android::hardware::Return<void> ping() { return ::android::hardware::Void(); }
  virtual ::android::hardware::Return<bool> linkToDeath(
      const ::android::sp<::android::hardware::hidl_death_recipient>&, uint64_t) {
    return true;
  }
  virtual ::android::hardware::Return<bool> unlinkToDeath(
      const ::android::sp<::android::hardware::hidl_death_recipient>&) {
    return true;
  }

 protected:
  ~IBase() override = default;
};

}  // namespace android::hidl::base::V1_0
