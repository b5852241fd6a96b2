/*
 * Serves "primary" with a new PrimaryDevice and forwards every other device name to a factory
 * fetched from a dynamically loaded library. The factory reference is dropped before the library
 * is unloaded.
 */
#include "devices_factory.h"

#define LOG_TAG "android.hardware.audio.service.kel"
#include <dlfcn.h>
#include <log/log.h>

#include "primary_device.h"

namespace android::hardware::audio::V6_0::implementation {

DevicesFactory::DevicesFactory() {
  // RTLD_NOW resolves every symbol at load, so a broken library fails here rather than at a later
  // call.
  mLegacyLib = dlopen(kLegacyLibPath, RTLD_NOW);
  LOG_ALWAYS_FATAL_IF(!mLegacyLib);
  using Fetch = IDevicesFactory* (*)(const char* name);
  auto func = reinterpret_cast<Fetch>(dlsym(mLegacyLib, kLegacyFetchSymbol));
  LOG_ALWAYS_FATAL_IF(!func);
  mLegacyFactory = func("default");
  LOG_ALWAYS_FATAL_IF(!mLegacyFactory);
}

DevicesFactory::~DevicesFactory() {
  // The factory's code lives in the library: it goes first.
  mLegacyFactory.clear();
  if (mLegacyLib != nullptr) dlclose(mLegacyLib);
}

Return<void> DevicesFactory::openDevice(const hidl_string& device, openDevice_cb _hidl_cb) {
  if (device == "primary") {
    _hidl_cb(Result::OK, new PrimaryDevice());
    return Void();
  }
  return mLegacyFactory->openDevice(device, _hidl_cb);
}

Return<void> DevicesFactory::openPrimaryDevice(openPrimaryDevice_cb _hidl_cb) {
  _hidl_cb(Result::OK, new PrimaryDevice());
  return Void();
}

}  // namespace android::hardware::audio::V6_0::implementation
