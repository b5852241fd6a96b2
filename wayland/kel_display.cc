// Implements the display service. updateWindowState calls are queued under pendingLock, and
// updateWindowStateDone applies them in one step under the platform's windowsLock and then flushes
// the display. setWindowManager swaps the registered window manager together with its death link,
// and serviceDied clears it when that manager dies. Every call first loads the platform pointer
// and returns at once once Detach has cleared it.
#define LOG_TAG "wayland.kel"

#include "kel_display.h"

#include <log/log.h>

#include <utility>

#include "wayland_platform.h"
#include "wayland_window.h"

namespace peloos {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using ::vendor::kel::display::V1_0::IWindowManager;

KelDisplay::KelDisplay(WaylandPlatform* platform) : platform(platform) {}

Return<void> KelDisplay::updateWindowState(uint32_t taskId, uint32_t reservedValue,
                                           const hidl_string& name, const hidl_string& title,
                                           uint32_t left, uint32_t top, uint32_t right,
                                           uint32_t bottom, bool resizeable, uint32_t state) {
  // The unsigned HIDL values are cast to signed. The record is built before pendingLock is taken,
  // so the lock covers only the push.
  auto windowState = std::make_unique<WindowState>(
      WindowState{taskId, reservedValue, name, title,
                  graphics::Rect{static_cast<int32_t>(left), static_cast<int32_t>(top),
                                 static_cast<int32_t>(right), static_cast<int32_t>(bottom)},
                  resizeable, static_cast<int32_t>(state)});
  std::lock_guard<std::mutex> lock(pendingLock);
  pendingStates.push_back(std::move(windowState));
  return Void();
}

Return<void> KelDisplay::updateWindowStateDone() {
  WaylandPlatform* p = platform.load();
  if (p == nullptr) return Void();
  // windowsLock is taken before pendingLock; updateWindowState takes only pendingLock, so it never
  // waits on the window update itself.
  std::lock_guard<std::mutex> windowsLock(p->windowsLock);
  std::vector<std::unique_ptr<WindowState>> states;
  {
    std::lock_guard<std::mutex> lock(pendingLock);
    // The swap empties the pending batch: states that arrive while this batch is applied start the
    // next one.
    states.swap(pendingStates);
  }
  std::vector<std::shared_ptr<WaylandWindow>> batch;
  for (const std::unique_ptr<WindowState>& s : states) {
    const int taskId = static_cast<int>(s->taskId);
    std::shared_ptr<WaylandWindow> window = p->GetWindowByTaskId(taskId);
    if (window) {
      // The title and the bounds of a window stay as the host has them.
      window->SetName(s->name);
      window->SetResizeable(s->resizeable);
      window->SetState(s->state);
    } else {
      // CreateWindow may give no window; that task is then left out of the batch.
      window = p->CreateWindow(taskId, s->name, s->title, s->bounds, s->resizeable, s->state);
    }
    if (window) batch.push_back(std::move(window));
  }
  p->UpdateWindows(batch);
  // Windows that are in no batch any more go here, under the lock.
  batch.clear();
  // The host sees the batch now, not with the next frame.
  WaylandPlatform::FlushDisplay(p->display.get());
  return Void();
}

Return<void> KelDisplay::setWindowManager(const sp<IWindowManager>& windowManager) {
  ALOGI("%s %p", "setWindowManager", windowManager.get());
  WaylandPlatform* p = platform.load();
  Globals* globals = WaylandPlatform::GetGlobals();
  if (p == nullptr || globals == nullptr) return Void();
  sp<IWindowManager> replaced;
  {
    std::lock_guard<std::mutex> windowsLock(p->windowsLock);
    replaced = globals->SetWindowManager(windowManager);
    // The death link moves only when the manager changes, so setting the same manager again keeps
    // its single link.
    if (replaced && replaced != windowManager) replaced->unlinkToDeath(this);
    if (windowManager && windowManager != replaced) windowManager->linkToDeath(this, 0);
  }
  // Reported once windowsLock is let go: the window manager may call back into this service.
  p->SendDisplayInfoToAndroid();
  return Void();
}

Return<void> KelDisplay::onTaskMovedToBack(uint32_t taskId) {
  ALOGI("%s task_id=%d", "onTaskMovedToBack", taskId);
  WaylandPlatform* p = platform.load();
  if (p == nullptr) return Void();
  std::lock_guard<std::mutex> windowsLock(p->windowsLock);
  if (std::shared_ptr<WaylandWindow> window = p->GetWindowByTaskId(static_cast<int>(taskId))) {
    window->SetState(2 /* minimized */);
    WaylandPlatform::FlushDisplay(p->display.get());
  }
  return Void();
}

void KelDisplay::serviceDied(uint64_t, const ::android::wp<IBase>& who) {
  WaylandPlatform* p = platform.load();
  Globals* globals = WaylandPlatform::GetGlobals();
  if (p == nullptr || globals == nullptr) return;
  sp<IWindowManager> dead;
  {
    std::lock_guard<std::mutex> windowsLock(p->windowsLock);
    sp<IWindowManager> current = globals->GetWindowManager();
    // A death from a manager that was already replaced leaves the current one registered.
    if (!current || static_cast<IBase*>(current.get()) != who.unsafe_get()) return;
    dead = globals->SetWindowManager(nullptr);
  }
  ALOGW("window manager %p died: nothing is reported to Android until another one is set",
        dead.get());
}

}  // namespace peloos
