#pragma once

// The display service of a platform on the reference compositor, driven as Android's window
// manager drives it (batches of window states through IKelDisplay from the service registry),
// with a recording IWindowManager, and the host's events sent to windows by their application id.

#include <vendor/kel/display/1.0/IKelDisplay.h>

#include <memory>
#include <string>
#include <vector>

#include "platform_fixture.h"
#include "recording_window_manager.h"
#include "rect.h"
#include "wayland_window.h"

namespace peloos {

class DisplayFixture : public PlatformFixture {
 protected:
  // One updateWindowState call.
  struct Task {
    uint32_t id;
    std::string name;
    graphics::Rect bounds = {100, 100, 500, 400};
    bool resizeable = false;
    uint32_t state = 1;
    std::string title = "title";
  };

  void SetUp() override { Start(); }
  void TearDown() override;
  // A platform on a compositor with these options, and its display service.
  void Start(kel::testing::HostCompositorOptions options = {});

  // One batch: updateWindowState for each task, updateWindowStateDone, then a round trip.
  void Batch(const std::vector<Task>& tasks);
  // Registers the recording window manager.
  void RegisterWindowManager();

  std::shared_ptr<WaylandWindow> Window(int taskId);
  // The task ids of the platform's map.
  std::vector<int> MapTasks();
  static std::string AppId(int taskId) { return "ostrel.kel." + std::to_string(taskId); }
  // An event to the remote surface of the task's window.
  bool ToWindow(int taskId, const std::string& event,
                const std::vector<kel::testing::WireArg>& args);
  // bounds_changed arguments.
  static std::vector<kel::testing::WireArg> Bounds(int32_t x, int32_t y, int32_t w, int32_t h,
                                                   uint32_t reason);
  // display_info of the remote shell; insets of the remote output.
  bool DescribeDisplay(int32_t width, int32_t height, double scale, int32_t internal = 1);
  bool Insets(int32_t left, int32_t top, int32_t right, int32_t bottom);

  ::android::sp<::vendor::kel::display::V1_0::IKelDisplay> display;
  ::android::sp<RecordingWindowManager> windowManager;
};

}  // namespace peloos
