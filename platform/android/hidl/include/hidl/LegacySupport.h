#pragma once

// Registration of passthrough implementations: the implementation an interface's package ships
// in "<package>-impl.so" (entry point "HIDL_FETCH_<interface>") is registered as a service of
// this process.

#include <hidl/HidlTransportSupport.h>

#include <functional>
#include <string>

namespace android::hardware {

using PassthroughFactory =
    std::function<sp<::android::hidl::base::V1_0::IBase>(const std::string& serviceName)>;

// interfaceName is the full descriptor, "android.hardware.audio.effect@6.0::IEffectsFactory".
// OK when registered; NAME_NOT_FOUND when no implementation is found; an error of the library
// or of the registration otherwise.
status_t registerPassthroughServiceImplementation(const std::string& interfaceName,
                                                  const std::string& serviceName = "default");

template <typename I>
status_t registerPassthroughServiceImplementation(const std::string& serviceName = "default") {
  return registerPassthroughServiceImplementation(I::descriptor, serviceName);
}

#ifndef KEL_HIDE_STANDIN_EXTRAS
// Provides the implementation of an interface directly (tests, built-in implementations),
// ahead of the library look-up. An empty factory removes it. Not the platform's.
void setPassthroughFactory(const std::string& interfaceName, PassthroughFactory factory);
#endif

}  // namespace android::hardware
