#pragma once

// The process-wide record of what the library holds of the compositor: the bound globals, the
// seat's devices, the input manager, the internal display's description and the window manager
// of Android.

#include <utils/StrongPointer.h>
#include <vendor/kel/display/1.0/IWindowManager.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "wayland_deleter.h"

namespace peloos {

class KelInputManager;
class WaylandGamepad;
class WaylandKeyboard;
class WaylandPlatform;
class WaylandPointer;
class WaylandTouch;

// The host's internal display.
struct DisplayInfo {
  int32_t width = 0;
  int32_t height = 0;
  float scale = 1.0f;
  std::array<int32_t, 4> insets = {0, 0, 0, 0};  // in the order of the remote output's event
};

struct Globals {
  WaylandPtr<wl_compositor> compositor;
  std::shared_ptr<zwp_linux_dmabuf_v1> linuxDmabuf;
  WaylandPtr<wl_subcompositor> subcompositor;
  WaylandPtr<wl_output> output;
  WaylandPtr<zcr_vsync_feedback_v1> vsyncFeedback;
  WaylandPtr<zcr_vsync_timing_v1> vsyncTiming;
  WaylandPtr<surface_augmenter> surfaceAugmenter;
  WaylandPtr<wp_viewporter> viewporter;
  WaylandPtr<wp_presentation> presentation;
  WaylandPtr<wl_seat> seat;
  WaylandPtr<zwp_linux_explicit_synchronization_v1> explicitSync;
  WaylandPtr<zaura_shell> auraShell;
  WaylandPtr<zaura_output> auraOutput;
  WaylandPtr<wl_shell> shell;
  WaylandPtr<zcr_gaming_input_v2> gamingInput;
  WaylandPtr<zcr_remote_shell_v1> remoteShellV1;
  WaylandPtr<zcr_remote_shell_v2> remoteShell;
  WaylandPtr<zwp_text_input_manager_v1> textInputManager;
  std::shared_ptr<wl_pointer> pointer;
  std::shared_ptr<wl_keyboard> keyboard;
  std::shared_ptr<wl_touch> touch;
  std::shared_ptr<WaylandPointer> waylandPointer;
  std::shared_ptr<WaylandTouch> waylandTouch;
  std::shared_ptr<WaylandKeyboard> waylandKeyboard;
  std::shared_ptr<WaylandGamepad> waylandGamepad;
  ::android::sp<KelInputManager> inputManager;
  int defaultScaleFactor = 0;
  std::unique_ptr<DisplayInfo> displayInfo;
  ::android::sp<::vendor::kel::display::V1_0::IWindowManager> windowManager;
  WaylandPlatform* platform = nullptr;

  // The remote output of the remote shell. Its events arrive for the life of the connection,
  // so it is held here, to be released with the rest before the connection closes.
  WaylandPtr<zcr_remote_output_v2> remoteOutput;
  // displayInfo is written on the Wayland display thread and read on the composer and service
  // threads; its changes and copies go under this lock.
  mutable std::mutex displayInfoLock;
  // inputManager is set by the Android input thread while device events already run on the
  // display thread; it is set and read under this lock.
  mutable std::mutex inputManagerLock;
  // The seat's Wayland objects are stored on the display thread and made into the device
  // objects on the thread that creates windows: those slots and the device slots go under
  // this lock.
  mutable std::mutex inputsLock;
  // windowManager is set by the display service while the display thread reports through it;
  // it is set and read under this lock, which is never held while the window manager is called.
  mutable std::mutex windowManagerLock;

  ~Globals();
  // Releases every held object, in reverse order of the members, while the connection is
  // still open; the record stays, empty.
  void Release();
  // A copy of the display information, if there is any yet.
  std::optional<DisplayInfo> GetDisplayInfo() const;
  void SetInputManager(const ::android::sp<KelInputManager>& manager);
  ::android::sp<KelInputManager> GetInputManager() const;
  // Replaces the window manager; returns the one it replaced.
  ::android::sp<::vendor::kel::display::V1_0::IWindowManager> SetWindowManager(
      const ::android::sp<::vendor::kel::display::V1_0::IWindowManager>& manager);
  ::android::sp<::vendor::kel::display::V1_0::IWindowManager> GetWindowManager() const;
};

}  // namespace peloos
