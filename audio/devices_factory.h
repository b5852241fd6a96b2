#pragma once

// The service's factory: "primary" is served here, every other device name is handed to the
// platform's default implementation library, loaded once at construction.

#include <android/hardware/audio/6.0/IDevicesFactory.h>

namespace android::hardware::audio::V6_0::implementation {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;

class DevicesFactory : public IDevicesFactory {
 public:
  // Where the platform keeps its default implementation, and the factory entry point it exports.
  static constexpr char kLegacyLibPath[] = "vendor/lib64/hw/user@example.com";
  static constexpr char kLegacyFetchSymbol[] = "HIDL_FETCH_IDevicesFactory";

  // Aborts the process when the library, its entry point or its factory is missing: the service
  // cannot serve without them.
  DevicesFactory();
  ~DevicesFactory() override;

  Return<void> openDevice(const hidl_string& device, openDevice_cb _hidl_cb) override;
  Return<void> openPrimaryDevice(openPrimaryDevice_cb _hidl_cb) override;

 private:
  void* mLegacyLib = nullptr;
  sp<IDevicesFactory> mLegacyFactory;
};

}  // namespace android::hardware::audio::V6_0::implementation
