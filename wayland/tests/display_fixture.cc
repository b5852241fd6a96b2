/*
 * Implements the display fixture's helpers. Start looks up IKelDisplay once the platform has
 * registered it. Batch and RegisterWindowManager end with Sync, so the display thread has handled
 * the calls before a test checks anything. Window and MapTasks read the platform's window map
 * under windowsLock. The remaining helpers send host events through the test compositor.
 */
#include "display_fixture.h"

#include <hidl/hidl_testing.h>

namespace peloos {

using kel::testing::HostCompositorOptions;
using kel::testing::Request;
using kel::testing::WireArg;

void DisplayFixture::Start(HostCompositorOptions options) {
  using ::vendor::kel::display::V1_0::IKelDisplay;
  // The service of an earlier platform goes, so that the lookup waits for this platform's
  // thread to register its own.
  ::android::hardware::testing::UnregisterService(IKelDisplay::descriptor, "default");
  PlatformFixture::Start(options);
  display = IKelDisplay::getService("default");
  ASSERT_NE(display, nullptr);
  windowManager = new RecordingWindowManager();
}

// The service handle is released before the platform is torn down, and the recording window
// manager only after it.
void DisplayFixture::TearDown() {
  display.clear();
  PlatformFixture::TearDown();
  windowManager.clear();
}

void DisplayFixture::Batch(const std::vector<Task>& tasks) {
  for (const Task& t : tasks) {
    display->updateWindowState(t.id, 0, t.name, t.title, t.bounds.left, t.bounds.top,
                               t.bounds.right, t.bounds.bottom, t.resizeable, t.state);
  }
  // updateWindowStateDone closes the batch, and the Sync round trip lets the test see what the
  // batch caused.
  display->updateWindowStateDone();
  Sync();
}

void DisplayFixture::RegisterWindowManager() {
  display->setWindowManager(windowManager);
  Sync();
}

std::shared_ptr<WaylandWindow> DisplayFixture::Window(int taskId) {
  std::lock_guard<std::mutex> lock(platform->windowsLock);
  return platform->GetWindowByTaskId(taskId);
}

std::vector<int> DisplayFixture::MapTasks() {
  std::lock_guard<std::mutex> lock(platform->windowsLock);
  std::vector<int> tasks;
  for (const auto& [task, window] : platform->windows) tasks.push_back(task);
  return tasks;
}

bool DisplayFixture::ToWindow(int taskId, const std::string& event,
                              const std::vector<WireArg>& args) {
  return compositor->SendToWindow(AppId(taskId), event, args);
}

std::vector<WireArg> DisplayFixture::Bounds(int32_t x, int32_t y, int32_t w, int32_t h,
                                            uint32_t reason) {
  // The first two words are the same high and low display id words, 0 and 1, that DescribeDisplay
  // sends, followed by the rectangle and the reason.
  return {WireArg::Uint(0), WireArg::Uint(1), WireArg::Int(x),      WireArg::Int(y),
          WireArg::Int(w),  WireArg::Int(h),  WireArg::Uint(reason)};
}

bool DisplayFixture::DescribeDisplay(int32_t width, int32_t height, double scale,
                                     int32_t internal) {
  // display_info carries the display id (hi 0, lo 1), the size, the scale as a Wayland fixed-point
  // number, whether the display is internal, and an empty array.
  return compositor->SendEvent(
      compositor->BoundObject("zcr_remote_shell_v2"), "display_info",
      {WireArg::Uint(0), WireArg::Uint(1), WireArg::Int(width), WireArg::Int(height),
       WireArg::Fixed(scale), WireArg::Int(internal), WireArg::Array({})});
}

bool DisplayFixture::Insets(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  // Insets goes to the newest remote output the client asked for, whose new object id is args[0]
  // of the last get_remote_output request; with no such request there is nothing to address and it
  // returns false.
  const std::vector<Request> outputs =
      compositor->Requests("zcr_remote_shell_v2", "get_remote_output");
  if (outputs.empty()) return false;
  return compositor->SendEvent(
      outputs.back().args[0].Id(), "insets",
      {WireArg::Int(left), WireArg::Int(top), WireArg::Int(right), WireArg::Int(bottom)});
}

}  // namespace peloos
