// Links one Android task to a parent wl_surface, with a remote shell surface and an aura surface,
// and keeps its bounds, geometry, state and name under the window's lock. Init registers the
// window in the Live table and points the surface's user data at it. Remote-surface events run on
// the Wayland display thread and find the window again through its Live key. They copy what they
// need under the lock and call the window manager with no lock held. Service threads change state
// and resizability through the setters, while the platform's CreateWindow and UpdateWindows create
// windows and keep the task-id map.
#define LOG_TAG "wayland.kel"

#include "wayland_window.h"

#include <cutils/properties.h>
#include <log/log.h>
#include <stdint.h>
#include <stdio.h>

#include <map>
#include <optional>
#include <vector>

#include "aura-shell-client-protocol.h"
#include "display_info.h"
#include "layer_processor.h"
#include "remote-shell-unstable-v2-client-protocol.h"
#include "sw_sync_layer_processor.h"

namespace peloos {

using ::android::sp;
using ::vendor::kel::display::V1_0::IWindowManager;
using ::vendor::kel::display::V1_0::Rect;
using ::vendor::kel::display::V1_0::TaskInfo;

namespace {

// Names for the state_type_changed values, used only in log lines.
const char* state_type_to_string(uint32_t state) {
  switch (state) {
    case 1:
      return "NORMAL";
    case 2:
      return "MINIMIZED";
    case 3:
      return "MAXIMIZED";
    case 4:
      return "FULLSCREEN";
    case 5:
      return "PINNED";
    case 6:
      return "TRUSTED_PINNED";
    case 7:
      return "MOVING";
    case 8:
      return "RESIZING";
    case 9:
      return "LEFT_SNAPPED";
    case 10:
      return "RIGHT_SNAPPED";
    case 11:
      return "PIP";
    default:
      return "UNKNOWN";
  }
}

// Names for the bounds_changed reasons, used only in log lines.
const char* bounds_changed_reason_to_string(uint32_t reason) {
  switch (reason) {
    case 1:
      return "DRAG_MOVE";
    case 2:
      return "DRAG_RESIZE";
    case 3:
      return "SNAP_TO_LEFT";
    case 4:
      return "SNAP_TO_RIGHT";
    case 5:
      return "MOVE";
    case 6:
      return "RESIZE";
    case 7:
      return "PIP";
    case 8:
      return "FLOAT";
    default:
      return "UNKNOWN";
  }
}

// Names for the drag_started directions, used only in log lines.
const char* resize_direction_to_string(uint32_t direction) {
  switch (direction) {
    case 0:
      return "NONE(move only, no resize)";
    case 1:
      return "LEFT";
    case 2:
      return "TOPLEFT";
    case 3:
      return "TOP";
    case 4:
      return "TOPRIGHT";
    case 5:
      return "RIGHT";
    case 6:
      return "BOTTOMRIGHT";
    case 7:
      return "BOTTOM";
    case 8:
      return "BOTTOMLEFT";
    default:
      return "UNKNOWN";
  }
}

// The values the handlers below act on; they match the tables above, so 3 is MAXIMIZED and 8 is
// FLOAT.
constexpr int kStateMinimized = 2;
constexpr int kStateMaximized = 3;
constexpr int kStateFullscreen = 4;
constexpr uint32_t kReasonDragResize = 2;
constexpr uint32_t kReasonSnapToLeft = 3;
constexpr uint32_t kReasonSnapToRight = 4;
constexpr uint32_t kReasonFloat = 8;
constexpr int kDirectionLeft = 1;
constexpr int kDirectionRight = 5;

// The windows whose remote surfaces may still get events. An event's listener data is the
// window's key here, never its address: the display thread may take an event off the queue just
// before the window is destroyed on a service thread, and a key is never used twice, so a late
// event finds nothing rather than a freed window or a new one at the same address.
struct LiveWindows {
  std::mutex lock;
  // Keys start at 1, so a liveKey of 0 means the window was never registered.
  uint64_t lastKey = 0;
  // The table holds weak references, so being registered never keeps a window alive.
  std::map<uint64_t, std::weak_ptr<WaylandWindow>> windows;
};

LiveWindows& Live() {
  static auto* live = new LiveWindows;  // never destroyed: events may arrive during exit
  return *live;
}

// Copies the four edges into the window manager's rectangle type.
Rect ToRect(const graphics::Rect& r) { return Rect{r.left, r.top, r.right, r.bottom}; }

}  // namespace

// Each handler gets the window's Live key as its data and looks the window up through FromEvent.
static const zcr_remote_surface_v2_listener remote_surface_listener = {
    .close = WaylandWindow::shell_surface_close,
    .state_type_changed = WaylandWindow::shell_surface_state_type_changed,
    .window_geometry_changed = WaylandWindow::shell_surface_window_geometry_changed,
    .bounds_changed = WaylandWindow::shell_surface_bounds_changed,
    .drag_started = WaylandWindow::shell_surface_drag_started,
    .drag_finished = WaylandWindow::shell_surface_drag_finished,
    .change_zoom_level = WaylandWindow::shell_surface_change_zoom_level,
    .bounds_changed_in_output = WaylandWindow::shell_surface_bounds_changed_in_output,
};

WaylandWindow::WaylandWindow(std::shared_ptr<Globals> globals,
                             std::shared_ptr<ILayerProcessor> layerProcessor,
                             std::shared_ptr<wl_display> display, int taskId,
                             const std::string& name, const std::string& title,
                             const graphics::Rect& bounds, bool resizeable, int state)
    : display(std::move(display)),
      globals(std::move(globals)),
      layerProcessor(std::move(layerProcessor)),
      taskId(taskId),
      name(name),
      title(title),
      bounds(bounds),
      geometry(bounds),
      state(state),
      resizeable(resizeable) {
  // A window observes activation changes from construction on, even before Init has made its
  // surface.
  if (WaylandPlatform* platform = this->globals ? this->globals->platform : nullptr) {
    std::lock_guard<std::mutex> observing(platform->observersLock);
    // The list holds a raw pointer; the destructor removes it under the same lock.
    platform->observers.push_back(this);
  }
  ALOGD("[%s.%d] WaylandWindow frame=(%d,%d,%d,%d) rect=(%d,%d,%d,%d) resizeable=%d state=%d",
        name.c_str(), taskId, bounds.left, bounds.top, bounds.right, bounds.bottom,
        this->bounds.left, this->bounds.top, this->bounds.right, this->bounds.bottom, resizeable,
        state);
}

WaylandWindow::~WaylandWindow() {
  // Removing the key first makes any event still queued for this window find nothing.
  if (liveKey != 0) {
    std::lock_guard<std::mutex> live(Live().lock);
    Live().windows.erase(liveKey);
  }
  {
    // The observer removal and the clearing of the user data both happen under observersLock, so
    // WindowOf and the activation handler never see a half-removed window.
    WaylandPlatform* platform = globals ? globals->platform : nullptr;
    std::unique_lock<std::mutex> observing;
    if (platform) observing = std::unique_lock<std::mutex>(platform->observersLock);
    if (platform) platform->observers.remove(this);
    // Activation events that name the parent surface from now on find no window.
    if (surface) wl_surface_set_user_data(surface.get(), nullptr);
  }
  // The remote surface's destroy request is flushed at once, ahead of the processor and the parent
  // surface.
  if (remoteSurface) {
    remoteSurface.reset();
    WaylandPlatform::FlushDisplay(display.get());
  }
  if (layerProcessor) {
    // The processor is released and dropped before the parent surface is destroyed.
    layerProcessor->release();
    layerProcessor.reset();
  }
  surface.reset();
  // The processor's and the parent surface's destroy requests go out now, not with whatever
  // flushes the connection next.
  WaylandPlatform::FlushDisplay(display.get());
  ALOGD("[%s.%d] WaylandWindow::~WaylandWindow", name.c_str(), taskId);
  auraSurface.reset();
  globals.reset();
  display.reset();
}

bool WaylandWindow::Init() {
  // Without globals or a compositor, Init fails before anything is registered, and the destructor
  // then finds liveKey 0.
  wl_surface* parent = globals && globals->compositor
                           ? wl_compositor_create_surface(globals->compositor.get())
                           : nullptr;
  if (parent == nullptr) {
    ALOGE("Can't create parent surface");
    return false;
  }
  surface = MakeSharedWayland(parent);
  {
    std::lock_guard<std::mutex> live(Live().lock);
    // Keys only increase, so none is used twice. weak_from_this needs the window to be owned by a
    // shared_ptr already, which CreateWindow's make_shared ensures.
    liveKey = ++Live().lastKey;
    Live().windows[liveKey] = weak_from_this();
  }
  wl_surface_set_buffer_transform(parent, WL_OUTPUT_TRANSFORM_NORMAL);
  {
    // The activation handler reads it under observersLock.
    WaylandPlatform* platform = globals->platform;
    std::unique_lock<std::mutex> observing;
    if (platform) observing = std::unique_lock<std::mutex>(platform->observersLock);
    wl_surface_set_user_data(parent, this);
  }

  // RequestDisplaySizeAsMaximumLocked below requires this lock to be held.
  std::lock_guard<std::mutex> guard(lock);
  if (globals->remoteShell) {
    // The listener data is the key, not this, for the reason LiveWindows gives.
    remoteSurface.reset(zcr_remote_shell_v2_get_remote_surface(globals->remoteShell.get(), parent,
                                                               1 /* container */));
    zcr_remote_surface_v2_add_listener(remoteSurface.get(), &remote_surface_listener,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(liveKey)));
    zcr_remote_surface_v2_set_title(remoteSurface.get(), title.c_str());
    zcr_remote_surface_v2_set_frame(remoteSurface.get(), 1 /* normal */);
    zcr_remote_surface_v2_set_frame_buttons(remoteSurface.get(), 0x90, 0x90);
    zcr_remote_surface_v2_set_orientation(remoteSurface.get(), 2 /* landscape */);
  } else {
    // Without the remote shell there is no remote surface, so no events reach this window and the
    // app id, bounds and maximum size below are skipped.
    ALOGE("[%s.%d] no zcr_remote_shell_v2: the window cannot be shown", name.c_str(), taskId);
  }
  if (globals->auraShell) {
    auraSurface.reset(zaura_shell_get_aura_surface(globals->auraShell.get(), parent));
    zaura_surface_set_frame(auraSurface.get(), 0 /* none */);
  }
  if (remoteSurface) {
    char appId[64];
    // snprintf cuts longer ids at 63 characters. Task 42 gives ostrel.kel.42.
    snprintf(appId, sizeof(appId), "ostrel.kel.%d", taskId);
    zcr_remote_surface_v2_set_app_id(remoteSurface.get(), appId);
    // The bounds are sent as origin plus size: {100, 50, 900, 650} goes out as 100, 50, 800, 600.
    zcr_remote_surface_v2_set_bounds_in_output(remoteSurface.get(), globals->output.get(),
                                               bounds.left, bounds.top, bounds.width(),
                                               bounds.height());
    if (resizeable) RequestDisplaySizeAsMaximumLocked();
  }
  wl_surface_commit(parent);
  // The commit and every request above are sent now, not with whatever flushes the connection
  // next.
  WaylandPlatform::FlushDisplay(display.get());
  return true;
}

void WaylandWindow::RequestDisplaySizeAsMaximumLocked() {
  // Caller holds lock. Without globals this behaves as if the display were not described yet.
  std::optional<DisplayInfo> info = globals ? globals->GetDisplayInfo() : std::nullopt;
  if (!info) {
    // Until the compositor describes the display, the window has no maximum.
    maxSizePending = true;
    return;
  }
  maxSizePending = false;
  // Example: a described 2560x1600 display makes 2560x1600 the window's maximum size.
  if (remoteSurface)
    zcr_remote_surface_v2_set_max_size(remoteSurface.get(), info->width, info->height);
}

void WaylandWindow::DisplayDescribed(const DisplayInfo& info) {
  // Strong references are taken under the Live lock and used after it is released, so here the
  // Live lock is never held together with a window's lock.
  std::vector<std::shared_ptr<WaylandWindow>> windows;
  {
    std::lock_guard<std::mutex> live(Live().lock);
    for (auto& [key, weak] : Live().windows) {
      if (std::shared_ptr<WaylandWindow> window = weak.lock()) windows.push_back(std::move(window));
    }
  }
  for (const std::shared_ptr<WaylandWindow>& window : windows) {
    std::lock_guard<std::mutex> guard(window->lock);
    // Only windows still waiting for a maximum are updated, and each only once, because the flag
    // is cleared before the request.
    if (!window->maxSizePending || !window->remoteSurface) continue;
    window->maxSizePending = false;
    zcr_remote_surface_v2_set_max_size(window->remoteSurface.get(), info.width, info.height);
    window->Commit();
  }
  // A window dropped by a batch meanwhile may go here, on the display thread.
}

void WaylandWindow::SetResizeable(bool value) {
  std::lock_guard<std::mutex> guard(lock);
  ALOGD("[%s.%d] WaylandWindow::SetResizeable resizeable=%d", name.c_str(), taskId, value);
  // Nothing is sent when the value is unchanged or there is no remote surface; the stored value is
  // updated in every case.
  if (value != resizeable && remoteSurface) {
    if (resizeable) {
      RequestDisplaySizeAsMaximumLocked();
    } else {
      maxSizePending = false;
      zcr_remote_surface_v2_set_max_size(remoteSurface.get(), 0, 0);
    }
  }
  resizeable = value;
}

void WaylandWindow::SetState(int value) {
  std::lock_guard<std::mutex> guard(lock);
  // Leaving fullscreen, for example going from 4 to 1, asks the compositor to restore the surface.
  // Any other change is only stored and committed.
  if (value != kStateFullscreen && state == kStateFullscreen && remoteSurface) {
    zcr_remote_surface_v2_restore(remoteSurface.get());
  }
  state = value;
  Commit();
}

void WaylandWindow::SetName(const std::string& value) {
  std::lock_guard<std::mutex> guard(lock);
  name = value;
}

void WaylandWindow::Commit() {
  // Before a successful Init there is no surface, and committing does nothing.
  if (surface) wl_surface_commit(surface.get());
}

void WaylandWindow::ShellActivated(wl_surface* gained_active, wl_surface*) {
  // Every window observes each activation, so only the window whose task id matches the gained
  // surface's window reports it. lost_active is ignored.
  WaylandWindow* gained = GetWindowFromSurface(gained_active);
  if (gained == nullptr || gained->taskId != taskId) return;
  sp<IWindowManager> windowManager = globals ? globals->GetWindowManager() : nullptr;
  if (!windowManager) return;
  // The task info is copied under the window's lock before the call is handed on.
  CallWindowManager(
      [windowManager, task = GetTaskInfo()] { windowManager->onTaskActivated(task); });
}

WaylandWindow* WaylandWindow::GetWindowFromSurface(wl_surface* surface) {
  // Non-null user data is the window that Init set. Callers read it under observersLock, because
  // the destructor clears it under that lock.
  return surface ? static_cast<WaylandWindow*>(wl_surface_get_user_data(surface)) : nullptr;
}

// Caller holds lock. Only the task id and name are filled in.
TaskInfo WaylandWindow::TaskInfoLocked() const {
  TaskInfo task;
  task.taskId = taskId;
  task.taskName = name;
  return task;
}

TaskInfo WaylandWindow::GetTaskInfo() const {
  std::lock_guard<std::mutex> guard(lock);
  return TaskInfoLocked();
}

std::string WaylandWindow::GetName() const {
  std::lock_guard<std::mutex> guard(lock);
  return name;
}

graphics::Rect WaylandWindow::GetBounds() const {
  std::lock_guard<std::mutex> guard(lock);
  return bounds;
}

graphics::Rect WaylandWindow::GetGeometry() const {
  std::lock_guard<std::mutex> guard(lock);
  return geometry;
}

int WaylandWindow::GetState() const {
  std::lock_guard<std::mutex> guard(lock);
  return state;
}

bool WaylandWindow::IsResizeable() const {
  std::lock_guard<std::mutex> guard(lock);
  return resizeable;
}

std::shared_ptr<WaylandWindow> WaylandWindow::FromEvent(void* data) {
  // The data is the key set in Init. A key already erased by the destructor, or a window whose
  // last strong reference is gone, gives null.
  const auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  std::lock_guard<std::mutex> live(Live().lock);
  auto it = Live().windows.find(key);
  return it == Live().windows.end() ? nullptr : it->second.lock();
}

// ---- remote-surface events (Wayland display thread) ----
// Each handler holds the window while it runs; the window manager is called with no lock held,
// so it may call back into the display service.

void WaylandWindow::shell_surface_close(void* data, zcr_remote_surface_v2*) {
  // The returned reference keeps the window alive for the whole handler, even if a service thread
  // drops it meanwhile.
  std::shared_ptr<WaylandWindow> window = FromEvent(data);
  if (!window) return;
  const TaskInfo task = window->GetTaskInfo();
  ALOGD("[%s.%d] close", task.taskName.c_str(), task.taskId);
  sp<IWindowManager> windowManager = window->globals->GetWindowManager();
  // removeTask is called with no lock held. A false result is only logged, and without a window
  // manager nothing happens.
  if (windowManager && !windowManager->removeTask(task)) {
    ALOGE("\tFailed to remove task [%s.%d]", task.taskName.c_str(), task.taskId);
  }
}

void WaylandWindow::shell_surface_state_type_changed(void* data, zcr_remote_surface_v2*,
                                                     uint32_t state_type) {
  std::shared_ptr<WaylandWindow> window = FromEvent(data);
  if (!window) return;
  std::lock_guard<std::mutex> guard(window->lock);
  ALOGD("[%s.%d] state_type_changed state_type=%s", window->name.c_str(), window->taskId,
        state_type_to_string(state_type));
  zcr_remote_surface_v2* remote = window->remoteSurface.get();
  zaura_surface* aura = window->auraSurface.get();
  // The compositor's new state is requested back on the remote surface. Maximized and fullscreen
  // also drop the aura frame; other states only commit.
  switch (state_type) {
    case kStateMinimized:
      zcr_remote_surface_v2_minimize(remote);
      break;
    case kStateMaximized:
      zcr_remote_surface_v2_maximize(remote);
      if (aura) zaura_surface_set_frame(aura, 0);
      break;
    case kStateFullscreen:
      zcr_remote_surface_v2_fullscreen(remote);
      if (aura) zaura_surface_set_frame(aura, 0);
      break;
    default:
      break;
  }
  window->Commit();
}

void WaylandWindow::shell_surface_window_geometry_changed(void* data, zcr_remote_surface_v2*,
                                                          int32_t x, int32_t y, int32_t width,
                                                          int32_t height) {
  std::shared_ptr<WaylandWindow> window = FromEvent(data);
  if (!window) return;
  std::lock_guard<std::mutex> guard(window->lock);
  // Example: x 10, y 20, width 300, height 200 stores {10, 20, 310, 220}. ToDisplay uses this
  // origin for pointer and touch positions.
  window->geometry = {x, y, x + width, y + height};
}

void WaylandWindow::shell_surface_bounds_changed(void* data, zcr_remote_surface_v2* remote,
                                                 uint32_t display_id_hi, uint32_t display_id_lo,
                                                 int32_t x, int32_t y, int32_t width,
                                                 int32_t height, uint32_t reason) {
  std::shared_ptr<WaylandWindow> window = FromEvent(data);
  if (!window) return;
  TaskInfo task;
  graphics::Rect reported;
  {
    std::lock_guard<std::mutex> guard(window->lock);
    ALOGD(
        "[%s.%d]  zcr_remote_surface_v2=%p bounds_changed display_id_hi=%d display_id_lo=%d x=%d "
        "y=%d w=%d h=%d reason=%s",
        window->name.c_str(), window->taskId, remote, display_id_hi, display_id_lo, x, y, width,
        height, bounds_changed_reason_to_string(reason));
    zaura_surface* aura = window->auraSurface.get();
    // Snapping to either side drops the aura frame, and floating sets frame 1.
    switch (reason) {
      case kReasonSnapToLeft:
        zcr_remote_surface_v2_set_snapped_to_left(remote);
        if (aura) zaura_surface_set_frame(aura, 0);
        break;
      case kReasonSnapToRight:
        zcr_remote_surface_v2_set_snapped_to_right(remote);
        if (aura) zaura_surface_set_frame(aura, 0);
        break;
      case kReasonFloat:
        zcr_remote_surface_v2_set_float(remote);
        if (aura) zaura_surface_set_frame(aura, 1);
        break;
      default:
        break;
    }
    const graphics::Rect rect{x, y, x + width, y + height};
    // Unchanged bounds are only committed: nothing is echoed to the compositor or reported to
    // Android.
    if (rect == window->bounds) {
      window->Commit();
      return;
    }
    window->bounds = rect;
    // The new bounds are echoed back as the surface's bounds. Example: x 100, y 50, width 800,
    // height 600 is stored as {100, 50, 900, 650}.
    zcr_remote_surface_v2_set_bounds_in_output(remote, window->globals->output.get(), x, y, width,
                                               height);
    // Copies are taken so the window manager can be called after the lock is released.
    task = window->TaskInfoLocked();
    reported = rect;
  }
  // A resize drag's intermediate bounds move the host window only; Android hears of the final
  // size when the drag finishes.
  sp<IWindowManager> windowManager =
      reason != kReasonDragResize ? window->globals->GetWindowManager() : nullptr;
  if (windowManager) windowManager->onTaskBoundsChanged(task, ToRect(reported));
  // The lock is taken again only for the commit.
  std::lock_guard<std::mutex> guard(window->lock);
  window->Commit();
}

void WaylandWindow::shell_surface_drag_started(void* data, zcr_remote_surface_v2*,
                                               uint32_t direction) {
  std::shared_ptr<WaylandWindow> window = FromEvent(data);
  if (!window) return;
  std::lock_guard<std::mutex> guard(window->lock);
  // The direction is kept until drag_finished reads it.
  window->dragDirection = static_cast<int>(direction);
  ALOGD("[%s.%d] drag_started %s", window->name.c_str(), window->taskId,
        resize_direction_to_string(direction));
}

void WaylandWindow::shell_surface_drag_finished(void* data, zcr_remote_surface_v2*, int32_t x,
                                                int32_t y, int32_t canceled) {
  // A cancelled drag reports nothing and returns before the window is even looked up.
  if (canceled == 1) return;
  std::shared_ptr<WaylandWindow> window = FromEvent(data);
  if (!window) return;
  int direction;
  graphics::Rect rect;
  TaskInfo task;
  {
    std::lock_guard<std::mutex> guard(window->lock);
    // The direction is consumed and set back to -1, so a drag_finished without a drag_started
    // before it changes no bounds.
    direction = std::exchange(window->dragDirection, -1);
    rect = window->bounds;
    task = window->TaskInfoLocked();
  }
  // Only horizontal resizes move an edge to x. Bounds {100, 50, 900, 650} dragged right to x 1000
  // become {100, 50, 1000, 650}; other directions only log.
  if (direction == kDirectionLeft || direction == kDirectionRight) {
    if (direction == kDirectionLeft) rect.left = x;
    if (direction == kDirectionRight) rect.right = x;
    // Android is told before the bounds are stored, and no lock is held during the call.
    if (sp<IWindowManager> windowManager = window->globals->GetWindowManager()) {
      windowManager->onTaskBoundsChanged(task, ToRect(rect));
    }
    std::lock_guard<std::mutex> guard(window->lock);
    window->bounds = rect;
    zcr_remote_surface_v2_set_bounds_in_output(window->remoteSurface.get(),
                                               window->globals->output.get(), rect.left, rect.top,
                                               rect.width(), rect.height());
    window->Commit();
  }
  std::lock_guard<std::mutex> guard(window->lock);
  ALOGD("[%s.%d] drag_finished(%d, %d) %s bounds x=%d y=%d w=%d h=%d ", window->name.c_str(),
        window->taskId, x, y, resize_direction_to_string(direction), window->bounds.left,
        window->bounds.top, window->bounds.width(), window->bounds.height());
}

void WaylandWindow::shell_surface_change_zoom_level(void* data, zcr_remote_surface_v2*, int32_t) {
  std::shared_ptr<WaylandWindow> window = FromEvent(data);
  if (!window) return;
  const TaskInfo task = window->GetTaskInfo();
  ALOGD("[%s.%d] change_zoom_level", task.taskName.c_str(), task.taskId);
}

void WaylandWindow::shell_surface_bounds_changed_in_output(void*, zcr_remote_surface_v2*,
                                                           wl_output*, int32_t, int32_t, int32_t,
                                                           int32_t, uint32_t) {}

// ---- the platform's windows ----

std::shared_ptr<WaylandWindow> WaylandPlatform::CreateWindow(int taskId, const std::string& name,
                                                             const std::string& title,
                                                             const graphics::Rect& bounds,
                                                             bool resizeable, int state) {
  // The property is read on each creation and chooses which layer processor the new window gets.
  const bool swSync = property_get_bool("debug.kel.hwc.sw_sync", false);
  ALOGD("WaylandPlatform::CreateWindow x=%d y=%d w=%d h=%d sw_sync_enabled=%d", bounds.left,
        bounds.top, bounds.width(), bounds.height(), swSync ? 1 : 0);
  std::shared_ptr<LayerProcessor> processor;
  if (swSync) {
    processor = std::make_shared<SwSyncLayerProcessor>();
  } else {
    processor = std::make_shared<LayerProcessor>();
  }
  auto window = std::make_shared<WaylandWindow>(GetSharedGlobals(), processor, display, taskId,
                                                name, title, bounds, resizeable, state);
  // The processor is linked to its window before Init creates the surfaces.
  processor->window = window;
  if (!window->Init()) {
    ALOGE("WaylandWindow init failed.");
    // On failure nothing is returned, and the window never reaches the map.
    return nullptr;
  }
  // Inputs are made only once some window exists. Repeated calls make only the devices still
  // missing.
  InitInputs();
  return window;
}

std::shared_ptr<WaylandWindow> WaylandPlatform::GetWindowByTaskId(const int& taskId) {
  // Caller holds windowsLock. An unknown task id gives null.
  auto it = windows.find(taskId);
  return it == windows.end() ? nullptr : it->second;
}

void WaylandPlatform::UpdateWindows(const std::vector<std::shared_ptr<WaylandWindow>>& list) {
  // The old map is kept until return, so windows missing from the list are destroyed only after
  // the new map is complete, while the caller still holds windowsLock.
  std::map<int, std::shared_ptr<WaylandWindow>> previous;
  previous.swap(windows);
  for (const std::shared_ptr<WaylandWindow>& window : list) {
    windows.emplace(window->taskId, window);  // the first window of a task id stays
  }
  // Windows no longer in the map go with their last holder; usually previous is it.
}

}  // namespace peloos
