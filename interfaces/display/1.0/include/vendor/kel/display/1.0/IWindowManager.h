#pragma once

// vendor.kel.display@1.0::IWindowManager: Android's window manager, called back by the library.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlTransportSupport.h>
#include <vendor/kel/display/1.0/types.h>

namespace vendor::kel::display::V1_0 {

struct IWindowManager : public ::android::hidl::base::V1_0::IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(IWindowManager, "vendor.kel.display@1.0::IWindowManager")

  virtual ::android::hardware::Return<void> onTaskBoundsChanged(const TaskInfo& task,
                                                                const Rect& bounds) = 0;
  // Whether the task will be removed.
  virtual ::android::hardware::Return<bool> removeTask(const TaskInfo& task) = 0;
  virtual ::android::hardware::Return<void> onTaskActivated(const TaskInfo& task) = 0;
  virtual ::android::hardware::Return<void> onActivationChanged(const TaskInfo& gained,
                                                                const TaskInfo& lost) = 0;
  // insets in the order the compositor reports them.
  virtual ::android::hardware::Return<void> onDisplayInfoChanged(
      int32_t width, int32_t height, float scale,
      const ::android::hardware::hidl_array<int32_t, 4>& insets) = 0;
};

}  // namespace vendor::kel::display::V1_0
