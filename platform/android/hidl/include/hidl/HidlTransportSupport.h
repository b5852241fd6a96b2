#pragma once

// The RPC thread pool and the in-process service registry.
//
// Calls are served in-process: a client's call is a plain C++ call on the registered object, so
// the pool has nothing to dispatch; a thread that joins it simply waits until the pool is stopped.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <string>

namespace android::hardware {

status_t configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);
// Blocks until stopRpcThreadpool() (returns at once while the pool is stopped).
void joinRpcThreadpool();

#ifndef KEL_HIDE_STANDIN_EXTRAS
// Orderly shutdown, which the platform's own pool lacks: wakes every joined thread and keeps the
// pool stopped, so a thread that reaches joinRpcThreadpool() late returns at once too, until
// resumeRpcThreadpool() lets later joins block again. Code that uses it is built only where
// KEL_HIDL_ORDERLY_STOP is defined (it is not in an Android tree).
#define KEL_HIDL_ORDERLY_STOP 1
void stopRpcThreadpool();
void resumeRpcThreadpool();
#endif

namespace details {

status_t registerAsServiceInternal(const sp<::android::hidl::base::V1_0::IBase>& service,
                                   const std::string& descriptor, const std::string& name);
// Waits for the registration up to the registry's wait limit when wait is set.
sp<::android::hidl::base::V1_0::IBase> getRawServiceInternal(const std::string& descriptor,
                                                             const std::string& name, bool wait);

template <typename I>
sp<I> castInterface(const sp<::android::hidl::base::V1_0::IBase>& base) {
  return sp<I>(dynamic_cast<I*>(base.get()));
}

}  // namespace details
}  // namespace android::hardware

// Declares, inside an interface struct deriving from IBase, the service members the generated
// code of an interface has: descriptor, getService, tryGetService, castFrom, registerAsService.
#define DECLARE_HIDL_SERVICE_INTERFACE(Iface, descriptorText)                                      \
  static constexpr const char* descriptor = descriptorText;                                        \
  static ::android::sp<Iface> getService(const std::string& serviceName = "default",               \
                                         bool /*getStub*/ = false) {                               \
    return ::android::hardware::details::castInterface<Iface>(                                     \
        ::android::hardware::details::getRawServiceInternal(descriptor, serviceName, true));       \
  }                                                                                                \
  static ::android::sp<Iface> tryGetService(const std::string& serviceName = "default",            \
                                            bool /*getStub*/ = false) {                            \
    return ::android::hardware::details::castInterface<Iface>(                                     \
        ::android::hardware::details::getRawServiceInternal(descriptor, serviceName, false));      \
  }                                                                                                \
  static ::android::hardware::Return<::android::sp<Iface>> castFrom(                               \
      const ::android::sp<::android::hidl::base::V1_0::IBase>& parent,                             \
      bool /*emitError*/ = false) {                                                                \
    return ::android::hardware::details::castInterface<Iface>(parent);                             \
  }                                                                                                \
  [[nodiscard]] ::android::status_t registerAsService(const std::string& serviceName =             \
                                                          "default") {                             \
    return ::android::hardware::details::registerAsServiceInternal(this, descriptor, serviceName); \
  }                                                                                                \
  ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb)           \
      override {                                                                                   \
    _hidl_cb(descriptor);                                                                          \
    return ::android::hardware::Void();                                                            \
  }
