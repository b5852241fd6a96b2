#pragma once

// The library's IKelDisplay service: Android's window manager says through it which tasks have
// host windows and how they look (a batch of updateWindowState calls applied by
// updateWindowStateDone), and registers the IWindowManager the library reports back to. Created
// and registered by the platform's Android display thread.

#include <vendor/kel/display/1.0/IKelDisplay.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rect.h"

namespace peloos {

class WaylandPlatform;

class KelDisplay : public ::vendor::kel::display::V1_0::IKelDisplay,
                   public ::android::hardware::hidl_death_recipient {
 public:
  struct WindowState {
    uint32_t taskId;
    uint32_t reservedValue;  // stored, not used
    std::string name;
    std::string title;
    graphics::Rect bounds;
    bool resizeable;
    int32_t state;
  };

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

  // A window manager that dies is dropped: nothing is reported to it any more.
  void serviceDied(uint64_t cookie,
                   const ::android::wp<::android::hidl::base::V1_0::IBase>& who) override;

  // The registry may keep the service after its platform is gone; from then on every call is
  // answered without touching the platform.
  void Detach() { platform.store(nullptr); }

 private:
  std::atomic<WaylandPlatform*> platform;
  // The batch since the last updateWindowStateDone. A batch comes from one caller, but the lock
  // keeps a stray call from another thread from corrupting it.
  std::mutex pendingLock;
  std::vector<std::unique_ptr<WindowState>> pendingStates;
};

}  // namespace peloos
