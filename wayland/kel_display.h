#pragma once

// The library's IKelDisplay service: Android's window manager drives the host windows through
// it. Created and registered by the platform's Android display thread.

#include <vendor/kel/display/1.0/IKelDisplay.h>

#include <atomic>

namespace peloos {

class WaylandPlatform;

class KelDisplay : public ::vendor::kel::display::V1_0::IKelDisplay {
 public:
  explicit KelDisplay(WaylandPlatform* platform);

  ::android::hardware::Return<void> updateWindowState(uint32_t taskId, uint32_t reservedValue,
                                                      const ::android::hardware::hidl_string& name,
                                                      const ::android::hardware::hidl_string& title,
                                                      uint32_t left, uint32_t top, uint32_t right,
                                                      uint32_t bottom, bool resizeable,
                                                      uint32_t state) override;
  ::android::hardware::Return<void> updateWindowStateDone() override;
  ::android::hardware::Return<void> setWindowManager(
      const ::android::sp<::vendor::kel::display::V1_0::IWindowManager>& windowManager) override;
  ::android::hardware::Return<void> onTaskMovedToBack(uint32_t taskId) override;

  // The registry may keep the service after its platform is gone; from then on every call is
  // answered without touching the platform.
  void Detach() { platform.store(nullptr); }

 private:
  std::atomic<WaylandPlatform*> platform;
};

}  // namespace peloos
