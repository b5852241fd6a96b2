#pragma once

// One host window per Android task: its parent surface with the remote-surface role, its aura
// surface, and the layer processor that shows the task's layers as sub-surfaces of the parent
// surface. It echoes the compositor's move, resize, snap and state events with the requests
// that make them take effect, and reports bounds, close requests and activation to Android.

#include <vendor/kel/display/1.0/types.h>
#include <wayland-client.h>

#include <memory>
#include <mutex>
#include <string>

#include "globals.h"
#include "ilayer_processor.h"
#include "rect.h"
#include "wayland_deleter.h"
#include "wayland_platform.h"

namespace peloos {

class WaylandWindow : public WaylandPlatform::Observer,
                      public std::enable_shared_from_this<WaylandWindow> {
 public:
  WaylandWindow(std::shared_ptr<Globals> globals, std::shared_ptr<ILayerProcessor> layerProcessor,
                std::shared_ptr<wl_display> display, int taskId, const std::string& name,
                const std::string& title, const graphics::Rect& bounds, bool resizeable, int state);
  // Leaves the observers, destroys the remote surface, lets the layer processor drop its
  // sub-surfaces, then the parent surface, and flushes, so the compositor is left with nothing
  // of the window.
  ~WaylandWindow() override;
  WaylandWindow(const WaylandWindow&) = delete;
  WaylandWindow& operator=(const WaylandWindow&) = delete;

  // Creates the host window; false when the parent surface cannot be made. The window must be
  // held by a shared_ptr: its events find it through a weak reference.
  bool Init();
  void SetResizeable(bool resizeable);
  void SetState(int state);
  void SetName(const std::string& name);
  void ShellActivated(wl_surface* gained_active, wl_surface* lost_active) override;

  // The window whose parent surface this is, or none. Under observersLock the window cannot go
  // while it is used: a window leaves its surface before it leaves the observers.
  static WaylandWindow* GetWindowFromSurface(wl_surface* surface);
  // The internal display is known: windows that waited for its size get it.
  static void DisplayDescribed(const DisplayInfo& info);

  // The task as Android knows it: task id and name.
  ::vendor::kel::display::V1_0::TaskInfo GetTaskInfo() const;
  std::string GetName() const;
  graphics::Rect GetBounds() const;
  graphics::Rect GetGeometry() const;
  int GetState() const;
  bool IsResizeable() const;

  // zcr_remote_surface_v2 listener; data: the window's key among the live windows.
  static void shell_surface_close(void* data, zcr_remote_surface_v2* remote_surface);
  static void shell_surface_state_type_changed(void* data, zcr_remote_surface_v2* remote_surface,
                                               uint32_t state_type);
  static void shell_surface_window_geometry_changed(void* data,
                                                    zcr_remote_surface_v2* remote_surface,
                                                    int32_t x, int32_t y, int32_t width,
                                                    int32_t height);
  static void shell_surface_bounds_changed(void* data, zcr_remote_surface_v2* remote_surface,
                                           uint32_t display_id_hi, uint32_t display_id_lo,
                                           int32_t x, int32_t y, int32_t width, int32_t height,
                                           uint32_t reason);
  static void shell_surface_drag_started(void* data, zcr_remote_surface_v2* remote_surface,
                                         uint32_t direction);
  static void shell_surface_drag_finished(void* data, zcr_remote_surface_v2* remote_surface,
                                          int32_t x, int32_t y, int32_t canceled);
  static void shell_surface_change_zoom_level(void* data, zcr_remote_surface_v2* remote_surface,
                                              int32_t change);
  static void shell_surface_bounds_changed_in_output(void* data,
                                                     zcr_remote_surface_v2* remote_surface,
                                                     wl_output* output, int32_t x, int32_t y,
                                                     int32_t width, int32_t height,
                                                     uint32_t reason);

  std::shared_ptr<wl_display> display;
  std::shared_ptr<wl_surface> surface;  // the parent surface
  WaylandPtr<zcr_remote_surface_v2> remoteSurface;
  WaylandPtr<zaura_surface> auraSurface;
  std::shared_ptr<Globals> globals;
  std::shared_ptr<ILayerProcessor> layerProcessor;
  const int taskId;
  // The members below change on the service threads (batches) and on the Wayland display thread
  // (compositor events): read and write them under lock, or through the accessors above.
  std::string name;
  std::string title;
  graphics::Rect bounds;    // output coordinates
  graphics::Rect geometry;  // as the compositor last reported it
  int state;
  bool resizeable;
  int dragDirection = -1;
  // A maximum size that needs the display's size waits until the display is known.
  bool maxSizePending = false;
  mutable std::mutex lock;

 private:
  // The live window an event of its remote surface is for; nothing once it is going.
  static std::shared_ptr<WaylandWindow> FromEvent(void* data);
  ::vendor::kel::display::V1_0::TaskInfo TaskInfoLocked() const;
  void Commit();
  // The display size as this window's maximum, or, before the display is known, later.
  void RequestDisplaySizeAsMaximumLocked();

  // The key of this window among the live windows; 0 until Init.
  uint64_t liveKey = 0;
};

}  // namespace peloos
