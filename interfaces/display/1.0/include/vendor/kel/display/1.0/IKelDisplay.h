/*
 * Declares the HIDL service through which Android describes the windows it wants on the host
 * desktop: updateWindowState describes one task's window per call and updateWindowStateDone ends
 * the batch. A window manager can be registered, and a task can be reported as moved to the back.
 */
#pragma once

// vendor.kel.display@1.0::IKelDisplay: the window set Android wants on the host desktop.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlTransportSupport.h>
#include <vendor/kel/display/1.0/IWindowManager.h>
#include <vendor/kel/display/1.0/types.h>

namespace vendor::kel::display::V1_0 {

struct IKelDisplay : public ::android::hidl::base::V1_0::IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(IKelDisplay, "vendor.kel.display@1.0::IKelDisplay")

  virtual ::android::hardware::Return<void> updateWindowState(
      uint32_t taskId, uint32_t reservedValue, const ::android::hardware::hidl_string& name,
      const ::android::hardware::hidl_string& title, uint32_t left, uint32_t top, uint32_t right,
      uint32_t bottom, bool resizeable, uint32_t state) = 0;
  // Ends a batch; a task not described in the batch loses its window.
  virtual ::android::hardware::Return<void> updateWindowStateDone() = 0;
  virtual ::android::hardware::Return<void> setWindowManager(
      const ::android::sp<IWindowManager>& windowManager) = 0;
  virtual ::android::hardware::Return<void> onTaskMovedToBack(uint32_t taskId) = 0;
};

}  // namespace vendor::kel::display::V1_0
