// Handles the remote shell, remote output and aura shell events for the platform. The internal
// display's size and scale, and later its insets, are stored in Globals.displayInfo under
// displayInfoLock. SendDisplayInfoToAndroid copies them out and sends them to Android's window
// manager outside that lock. An activation change is told to each registered observer under
// observersLock, with the window-manager calls they make on this thread queued by a thread-local
// HeldCalls. Those queued calls run after the lock is released, and then the activation itself is
// reported. The default scale factor is kept in Globals; the remaining events are only logged or
// ignored.
#define LOG_TAG "wayland.kel"

#include "display_info.h"

#include <log/log.h>

#include <optional>
#include <utility>
#include <vector>

#include "wayland_platform.h"
#include "wayland_window.h"

namespace peloos {

using ::android::sp;
using ::vendor::kel::display::V1_0::IWindowManager;
using ::vendor::kel::display::V1_0::TaskInfo;

const zcr_remote_shell_v2_listener remote_shell_listener = {
    .default_device_scale_factor = WaylandPlatform::shell_default_device_scale_factor,
    .layout_mode = WaylandPlatform::shell_layout_mode,
    .desktop_focus_state_changed = WaylandPlatform::shell_desktop_focus_state_changed,
    .display_info = WaylandPlatform::shell_display_info,
};

const zcr_remote_output_v2_listener remote_output_listener = {
    .display_id = WaylandPlatform::output_display_id,
    .port = WaylandPlatform::output_port,
    .identification_data = WaylandPlatform::output_identification_data,
    .insets = WaylandPlatform::output_insets,
    .stable_insets = WaylandPlatform::output_stable_insets,
    .systemui_behavior = WaylandPlatform::output_systemui_behavior,
};

const zaura_shell_listener aura_shell_listener = {
    .layout_mode = WaylandPlatform::zaura_shell_layout_mode,
    .bug_fix = WaylandPlatform::zaura_shell_bug_fix,
    .desks_changed = WaylandPlatform::zaura_shell_desks_changed,
    .desk_activation_changed = WaylandPlatform::zaura_shell_desk_activation_changed,
    .activated = WaylandPlatform::zaura_shell_activated,
};

const zaura_output_listener aura_output_listener = {
    .scale = WaylandPlatform::zaura_output_scale,
    .connection = WaylandPlatform::zaura_output_connection,
    .device_scale_factor = WaylandPlatform::zaura_output_device_scale_factor,
    .insets = WaylandPlatform::zaura_output_insets,
    .logical_transform = WaylandPlatform::zaura_output_logical_transform,
    .display_id = WaylandPlatform::zaura_output_display_id,
    .activated = WaylandPlatform::zaura_output_activated,
};

// Any value other than 1 and 2 is logged as UNKNOWN rather than refused;
// desktop_focus_state_to_string below does the same outside 1 to 3.
const char* layout_mode_to_string(uint32_t mode) {
  switch (mode) {
    case 1:
      return "WINDOWED(multiple windows)";
    case 2:
      return "TABLET";
    default:
      return "UNKNOWN";
  }
}

const char* desktop_focus_state_to_string(uint32_t state) {
  switch (state) {
    case 1:
      return "NO_FOCUS";
    case 2:
      return "CLIENT_FOCUSED";
    case 3:
      return "OTHER_CLIENT_FOCUSED";
    default:
      return "UNKNOWN";
  }
}

namespace {

// The calls held back on this thread while it delivers an activation change; none otherwise.
thread_local std::vector<std::function<void()>>* tHeldCalls = nullptr;

// Holds back the window-manager calls this thread makes while it lives.
class HeldCalls {
 public:
  // The holder swaps its own vector into tHeldCalls and keeps the previous pointer. Nested holders
  // on one thread therefore stack, and each destructor restores the one that was current before
  // it.
  HeldCalls() : outer(std::exchange(tHeldCalls, &calls)) {}
  ~HeldCalls() { tHeldCalls = outer; }
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;

  // Filled by CallWindowManager while this holder is the thread's current one; running them is
  // left to the holder's owner.
  std::vector<std::function<void()>> calls;

 private:
  std::vector<std::function<void()>>* outer;
};

}  // namespace

// Queues the call on this thread's current holder, if there is one, and otherwise runs it at once.
// Because tHeldCalls is thread_local, calls made on other threads are never held back.
void CallWindowManager(std::function<void()> call) {
  if (tHeldCalls != nullptr) {
    tHeldCalls->push_back(std::move(call));
  } else {
    call();
  }
}

void WaylandPlatform::shell_default_device_scale_factor(void*, zcr_remote_shell_v2*,
                                                        int32_t scale) {
  Globals* globals = GetGlobals();
  if (globals == nullptr) return;
  // Only the bits above the low 24 are kept, so the fraction is dropped: 0x02000000 gives 2, and
  // 0x01800000 gives 1.
  globals->defaultScaleFactor = scale >> 24;
  ALOGD("[shell_v2] default_device_scale_factor %d", globals->defaultScaleFactor);
}

void WaylandPlatform::shell_layout_mode(void*, zcr_remote_shell_v2*, uint32_t mode) {
  ALOGD("[shell_v2] layout_mode mode=%s", layout_mode_to_string(mode));
}

void WaylandPlatform::shell_desktop_focus_state_changed(void*, zcr_remote_shell_v2*,
                                                        uint32_t focus_state) {
  ALOGD("[shell_v2] desktop_focus_state_changed focus_state=%s",
        desktop_focus_state_to_string(focus_state));
}

void WaylandPlatform::shell_display_info(void* data, zcr_remote_shell_v2*, uint32_t display_id_hi,
                                         uint32_t display_id_lo, int32_t width, int32_t height,
                                         wl_fixed_t scale, int32_t is_internal, wl_array*) {
  // wl_fixed_t has 8 fraction bits, so a raw 512 becomes 2.0 and 384 becomes 1.5.
  const double value = wl_fixed_to_double(scale);
  ALOGD(
      "[shell_v2] display_info display_id_hi=%d display_id_lo=%d width=%d height=%d scale=%f "
      "is_internal=%d",
      display_id_hi, display_id_lo, width, height, value, is_internal);
  // Only the internal display is recorded and reported; others are logged and dropped.
  if (is_internal == 0) return;
  // data may be null; the record is still updated and the windows are told, but nothing is
  // reported to Android.
  auto* platform = static_cast<WaylandPlatform*>(data);
  Globals* globals = GetGlobals();
  if (globals == nullptr) return;
  DisplayInfo info;
  {
    // The record is made on the first description and then updated in place, so its insets
    // survive. It is copied under the lock so that DisplayDescribed and the report run without
    // displayInfoLock.
    std::lock_guard<std::mutex> lock(globals->displayInfoLock);
    if (!globals->displayInfo) globals->displayInfo = std::make_unique<DisplayInfo>();
    globals->displayInfo->width = width;
    globals->displayInfo->height = height;
    globals->displayInfo->scale = static_cast<float>(value);
    info = *globals->displayInfo;
  }
  // Windows that were made before the display was known get the sizes that depend on it.
  WaylandWindow::DisplayDescribed(info);
  if (platform) {
    // Set before the report, so it is true even when the report itself cannot be sent.
    platform->displayInfoReady = true;
    platform->SendDisplayInfoToAndroid();
  }
}

void WaylandPlatform::SendDisplayInfoToAndroid() {
  // One report at a time, each with the record as it is then, so Android never ends up with an
  // older description than the last. Never held with windowsLock; recursive, for a window
  // manager that registers again from inside its report.
  std::lock_guard<std::recursive_mutex> reporting(displayReportLock);
  Globals* globals = GetGlobals();
  if (globals == nullptr) return;
  std::optional<DisplayInfo> info;
  const void* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(globals->displayInfoLock);
    // The pointer is kept only for the warning below. The copy lets the HIDL call run without
    // displayInfoLock held.
    record = globals->displayInfo.get();
    if (record) info = *globals->displayInfo;
  }
  // If no record or no window manager exists yet, only a warning is logged; no report is retried
  // from here.
  sp<IWindowManager> windowManager = globals->GetWindowManager();
  if (info && windowManager) {
    ::android::hardware::hidl_array<int32_t, 4> insets(info->insets.data());
    windowManager->onDisplayInfoChanged(info->width, info->height, info->scale, insets);
  } else {
    ALOGW("send display info to android failed: display_info=%p window_manager=%p", record,
          windowManager.get());
  }
}

void WaylandPlatform::output_display_id(void*, zcr_remote_output_v2*, uint32_t display_id_hi,
                                        uint32_t display_id_lo) {
  ALOGD("[output_v2] display_id display_id_hi=%d display_id_lo=%d", display_id_hi, display_id_lo);
}

void WaylandPlatform::output_port(void*, zcr_remote_output_v2*, uint32_t port) {
  ALOGD("[output_v2] port port=%d", port);
}

void WaylandPlatform::output_identification_data(void*, zcr_remote_output_v2*, wl_array*) {
  ALOGD("[output_v2] identification_data");
}

void WaylandPlatform::output_insets(void* data, zcr_remote_output_v2*, int32_t left, int32_t top,
                                    int32_t right, int32_t bottom) {
  ALOGD("[output_v2] insets inset=(%d,%d,%d,%d)", left, top, right, bottom);
  Globals* globals = GetGlobals();
  if (globals == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(globals->displayInfoLock);
    // Insets are not kept for a later display, so they reach Android only if the display was
    // described first.
    if (!globals->displayInfo) return;  // no display yet: the insets are dropped
    globals->displayInfo->insets = {left, top, right, bottom};
  }
  // The report goes out only when the event carries the platform as data.
  if (auto* platform = static_cast<WaylandPlatform*>(data)) platform->SendDisplayInfoToAndroid();
}

void WaylandPlatform::output_stable_insets(void*, zcr_remote_output_v2*, int32_t left, int32_t top,
                                           int32_t right, int32_t bottom) {
  ALOGD("[output_v2] stable_insets inset=(%d,%d,%d,%d)", left, top, right, bottom);
}

void WaylandPlatform::output_systemui_behavior(void*, zcr_remote_output_v2*, int32_t behavior) {
  ALOGD("[output_v2] systemui_behavior systemui_behavior=%d", behavior);
}

// The rest of the aura shell events are accepted and ignored, as are the aura output events below.
void WaylandPlatform::zaura_shell_layout_mode(void*, zaura_shell*, uint32_t) {}
void WaylandPlatform::zaura_shell_bug_fix(void*, zaura_shell*, uint32_t) {}
void WaylandPlatform::zaura_shell_desks_changed(void*, zaura_shell*, wl_array*) {}
void WaylandPlatform::zaura_shell_desk_activation_changed(void*, zaura_shell*, int32_t) {}

void WaylandPlatform::zaura_shell_activated(void* data, zaura_shell*, wl_surface* gained_active,
                                            wl_surface* lost_active) {
  ALOGD("[zaura_shell] activated gained_active=%p lost_active=%p", gained_active, lost_active);
  auto* platform = static_cast<WaylandPlatform*>(data);
  if (platform == nullptr) return;
  Globals* globals = GetGlobals();
  // The window manager is fetched before observersLock is taken. With no Globals it stays null:
  // the windows are still told, and only the report fails.
  sp<IWindowManager> windowManager = globals ? globals->GetWindowManager() : nullptr;
  TaskInfo gained, lost;
  // Installed before the lock and destroyed at return, so any window-manager calls the observers
  // make while the lock is held are queued in held.calls instead of being made under
  // observersLock.
  HeldCalls held;
  {
    // Windows cannot come or go while they are told; what they report to Android waits in
    // held until the lock is let go.
    std::lock_guard<std::mutex> lock(platform->observersLock);
    // The observers are called on a copy of the set, taken under the same lock.
    const std::vector<Observer*> copy(platform->observers.begin(), platform->observers.end());
    for (Observer* observer : copy) observer->ShellActivated(gained_active, lost_active);
    // Task info is read under the lock, while the windows behind these surfaces cannot be dropped.
    gained = TaskInfoOf(gained_active);
    lost = TaskInfoOf(lost_active);
  }
  // Queued calls run once observersLock is released, in the order they were made, and before the
  // activation is reported, so Android gets the windows' own reports first.
  for (std::function<void()>& call : held.calls) call();
  if (windowManager) {
    windowManager->onActivationChanged(gained, lost);
  } else {
    ALOGE("Fail to send shell_activated to android, kel window manager is null");
  }
}

// The task of the window whose parent surface this is; no task (-1, no name) for a null surface
// or one that belongs to no window. Called under observersLock, so the window cannot go meanwhile.
TaskInfo WaylandPlatform::TaskInfoOf(wl_surface* surface) {
  if (WaylandWindow* window = WaylandWindow::GetWindowFromSurface(surface)) {
    return window->GetTaskInfo();
  }
  TaskInfo task;
  task.taskId = -1;
  return task;
}

void WaylandPlatform::zaura_output_scale(void*, zaura_output*, uint32_t, uint32_t) {}
void WaylandPlatform::zaura_output_connection(void*, zaura_output*, uint32_t) {}
void WaylandPlatform::zaura_output_device_scale_factor(void*, zaura_output*, uint32_t) {}
void WaylandPlatform::zaura_output_insets(void*, zaura_output*, int32_t, int32_t, int32_t,
                                          int32_t) {}
void WaylandPlatform::zaura_output_logical_transform(void*, zaura_output*, int32_t) {}
void WaylandPlatform::zaura_output_display_id(void*, zaura_output*, uint32_t, uint32_t) {}
void WaylandPlatform::zaura_output_activated(void*, zaura_output*) {}

}  // namespace peloos
