#pragma once

// The Android side's single Wayland client: connects to the host compositor, binds its globals
// into the process-wide Globals record, dispatches compositor events on a thread of its own and
// hosts the library's two HIDL services on two more.

#include <stdint.h>
#include <wayland-client.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fence_watcher.h"
#include "globals.h"
#include "rect.h"
#include "wayland_deleter.h"

struct zaura_output;
struct zaura_shell;
struct zcr_remote_output_v2;
struct zcr_remote_shell_v2;
struct zwp_linux_dmabuf_v1;

namespace peloos {

class KelInputManager;
class WaylandWindow;

class WaylandPlatform {
 public:
  // Told when the compositor changes the active window.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void ShellActivated(wl_surface* gained_active, wl_surface* lost_active) = 0;
  };

  // The compositor socket; the client library's WAYLAND_SOCKET hand-over still applies.
  static constexpr const char* kSocketPath = "/var/run/chrome/wayland-0";

  WaylandPlatform();
  // Stops the three threads, then releases everything it and Globals hold of the connection
  // before closing it.
  virtual ~WaylandPlatform();
  WaylandPlatform(const WaylandPlatform&) = delete;
  WaylandPlatform& operator=(const WaylandPlatform&) = delete;

  static Globals* GetGlobals();
  static std::shared_ptr<Globals> GetSharedGlobals();
  static KelInputManager* GetAndroidInput();
  // The internal display's scale, 1.0 while the compositor has not described the display yet.
  static float GetScaleFactor();

  // Whether the connection was made and the globals advertised at connect time were bound.
  bool IsConnected() const { return connected.load(); }
  // Whether the compositor has described the internal display and the vsync timing object
  // exists: what the HWC module waits for. Safe to poll from any thread.
  bool IsReady() const;
  // Whether the Wayland display thread is still dispatching.
  bool IsDispatching() const { return dispatching.load(); }

  // Window operations; called with windowsLock held.
  // A new window, initialised and not yet in the map, or nothing when it cannot be made.
  std::shared_ptr<WaylandWindow> CreateWindow(int taskId, const std::string& name,
                                              const std::string& title,
                                              const graphics::Rect& bounds, bool resizeable,
                                              int state);
  std::shared_ptr<WaylandWindow> GetWindowByTaskId(const int& taskId);
  // The map holds exactly these windows afterwards (the first of a task id that appears twice).
  void UpdateWindows(const std::vector<std::shared_ptr<WaylandWindow>>& windows);
  // Makes the input devices that do not exist yet; called once a window exists.
  void InitInputs();

  // Reports the internal display to Android's window manager, when both exist.
  void SendDisplayInfoToAndroid();

  // Sends the requests queued on the connection. While the compositor's socket is full it waits
  // for room (up to a second), as the client library would otherwise end the connection when
  // the next requests do not fit its buffer. For service threads; never the display thread.
  static bool FlushDisplay(wl_display* display);

  // Registry listener (data: the Globals record).
  static void registry_global(void* data, wl_registry* registry, uint32_t name,
                              const char* interface, uint32_t version);
  static void registry_global_remove(void* data, wl_registry* registry, uint32_t name);
  // zwp_linux_dmabuf_v1 listener (data: the Globals record); logs only.
  static void linux_dmabuf_format(void* data, zwp_linux_dmabuf_v1* dmabuf, uint32_t format);
  static void linux_dmabuf_modifier(void* data, zwp_linux_dmabuf_v1* dmabuf, uint32_t format,
                                    uint32_t modifier_hi, uint32_t modifier_lo);
  // wl_seat listener (data: the platform).
  static void seat_capabilities(void* data, wl_seat* seat, unsigned int capabilities);
  static void seat_name(void* data, wl_seat* seat, const char* name);
  // zcr_remote_shell_v2 listener (data: the platform).
  static void shell_default_device_scale_factor(void* data, zcr_remote_shell_v2* shell,
                                                int32_t scale);
  static void shell_layout_mode(void* data, zcr_remote_shell_v2* shell, uint32_t mode);
  static void shell_desktop_focus_state_changed(void* data, zcr_remote_shell_v2* shell,
                                                uint32_t focus_state);
  static void shell_display_info(void* data, zcr_remote_shell_v2* shell, uint32_t display_id_hi,
                                 uint32_t display_id_lo, int32_t width, int32_t height,
                                 wl_fixed_t scale, int32_t is_internal,
                                 wl_array* identification_data);
  // zcr_remote_output_v2 listener (data: the platform).
  static void output_display_id(void* data, zcr_remote_output_v2* output, uint32_t display_id_hi,
                                uint32_t display_id_lo);
  static void output_port(void* data, zcr_remote_output_v2* output, uint32_t port);
  static void output_identification_data(void* data, zcr_remote_output_v2* output,
                                         wl_array* identification_data);
  static void output_insets(void* data, zcr_remote_output_v2* output, int32_t left, int32_t top,
                            int32_t right, int32_t bottom);
  static void output_stable_insets(void* data, zcr_remote_output_v2* output, int32_t left,
                                   int32_t top, int32_t right, int32_t bottom);
  static void output_systemui_behavior(void* data, zcr_remote_output_v2* output, int32_t behavior);
  // zaura_shell listener (data: the platform).
  static void zaura_shell_layout_mode(void* data, zaura_shell* shell, uint32_t layout_mode);
  static void zaura_shell_bug_fix(void* data, zaura_shell* shell, uint32_t id);
  static void zaura_shell_desks_changed(void* data, zaura_shell* shell, wl_array* states);
  static void zaura_shell_desk_activation_changed(void* data, zaura_shell* shell,
                                                  int32_t active_desk_index);
  static void zaura_shell_activated(void* data, zaura_shell* shell, wl_surface* gained_active,
                                    wl_surface* lost_active);
  // zaura_output listener (data: the platform); every event is ignored.
  static void zaura_output_scale(void* data, zaura_output* output, uint32_t flags, uint32_t scale);
  static void zaura_output_connection(void* data, zaura_output* output, uint32_t connection);
  static void zaura_output_device_scale_factor(void* data, zaura_output* output, uint32_t scale);
  static void zaura_output_insets(void* data, zaura_output* output, int32_t top, int32_t left,
                                  int32_t bottom, int32_t right);
  static void zaura_output_logical_transform(void* data, zaura_output* output, int32_t transform);
  static void zaura_output_display_id(void* data, zaura_output* output, uint32_t display_id_hi,
                                      uint32_t display_id_lo);
  static void zaura_output_activated(void* data, zaura_output* output);

  std::shared_ptr<wl_display> display;
  WaylandPtr<wl_registry> registry;
  std::map<int, std::shared_ptr<WaylandWindow>> windows;
  std::list<Observer*> observers;
  std::thread waylandDisplayThread;
  std::thread androidDisplayThread;
  std::thread androidInputThread;
  std::mutex windowsLock;
  std::mutex observersLock;
  // Fences the Wayland display thread waits for alongside the connection.
  std::shared_ptr<FenceWatcher> fenceWatcher = std::make_shared<FenceWatcher>();

 private:
  void InitWaylandDisplayThread();
  void InitAndroidDisplayThread();
  void InitAndroidInputThread();
  void StopThreads();
  // Requests the outputs that the aura shell and the remote shell describe, once both the
  // shell and a wl_output are bound.
  static void RequestShellOutputs(Globals* globals);
  static void LogDisplayError(wl_display* display);
  static ::vendor::kel::display::V1_0::TaskInfo TaskInfoOf(wl_surface* surface);

  // Serialises the display-information reports (display_info.cc).
  std::recursive_mutex displayReportLock;

  // Ends the Wayland display thread's wait for events.
  int stopFd = -1;
  std::atomic<bool> connected{false};
  std::atomic<bool> dispatching{false};
  std::atomic<bool> displayInfoReady{false};
  std::atomic<bool> vsyncTimingReady{false};
};

}  // namespace peloos
