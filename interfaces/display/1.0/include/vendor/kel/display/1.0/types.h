#pragma once

// vendor.kel.display@1.0 records.

#include <hidl/HidlSupport.h>
#include <stdint.h>

namespace vendor::kel::display::V1_0 {

// An Android task as the window manager knows it; taskId is -1 for no task.
struct TaskInfo {
  int32_t taskId = -1;
  ::android::hardware::hidl_string taskName;
};

// A rectangle in display pixels: left, top, right, bottom.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

inline bool operator==(const TaskInfo& a, const TaskInfo& b) {
  return a.taskId == b.taskId && a.taskName == b.taskName;
}
inline bool operator==(const Rect& a, const Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace vendor::kel::display::V1_0
