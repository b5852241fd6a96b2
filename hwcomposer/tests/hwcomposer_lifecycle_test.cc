#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "hwc_fixture.h"

namespace peloos {
namespace {

using kel::testing::HostCompositor;

int Runs() {
  const char* runs = getenv("KEL_HWC_OPEN_CLOSE_RUNS");
  return runs != nullptr && atoi(runs) > 0 ? atoi(runs) : 10;
}

// Opening and closing the device again and again, each time with windows and frames in
// between, leaves no descriptor and no thread behind.
TEST(HwcLifecycleTest, OpenAndCloseRepeatWithoutLeaks) {
  android::log_testing::LogCapture log;
  const hw_module_t* module = HwcFixture::LoadModule();
  ASSERT_NE(module, nullptr);
  HostCompositor compositor;
  const int runs = Runs();
  size_t descriptors = 0;
  size_t threads = 0;
  for (int run = 0; run < runs; ++run) {
    const int client = compositor.ExportClientSocket();
    ASSERT_GE(client, 0);
    hw_device_t* common = nullptr;
    ASSERT_EQ(module->methods->open(module, HWC_HARDWARE_COMPOSER, &common), 0) << run;
    auto* device = reinterpret_cast<hwc_composer_device_1_t*>(common);
    auto display = ::vendor::kel::display::V1_0::IKelDisplay::getService("default");
    ASSERT_NE(display, nullptr);
    display->updateWindowState(5, 0, "task5", "Task 5", 0, 0, 100, 100, false, 1);
    display->updateWindowStateDone();
    display.clear();
    Frame frame({NamedLayer("KelLayer-5#a#0"), NamedLayer("PointerLocation")});
    frame.layer(0).acquireFenceFd = eventfd(0, EFD_CLOEXEC);
    hwc_display_contents_1_t* displays[] = {frame.contents()};
    ASSERT_EQ(device->prepare(device, 1, displays), 0);
    ASSERT_EQ(device->set(device, 1, displays), 0);
    ASSERT_EQ(common->close(common), 0);
    ASSERT_TRUE(compositor.WaitForDisconnect(client)) << run;
    // The compositor closes its end after telling of the disconnection, on its own thread.
    compositor.Run([] {});
    // The first round loads what stays loaded (libraries, the registry); from then on nothing
    // may grow.
    if (run == 0) {
      descriptors = OpenDescriptors();
      threads = Threads();
    } else {
      ASSERT_EQ(OpenDescriptors(), descriptors) << "run " << run;
      ASSERT_EQ(Threads(), threads) << "run " << run;
    }
  }
  unsetenv("WAYLAND_SOCKET");
  EXPECT_EQ(log.Count(kHwcTag, ANDROID_LOG_DEBUG, "hwc_device_close"), static_cast<size_t>(runs));
}

// The compositor goes away after open: frames are skipped with one line, their fences still
// closed, and the device closes without leaving a descriptor behind.
TEST(HwcLifecycleTest, FramesAreSkippedOnceTheCompositorIsGone) {
  android::log_testing::LogCapture log;
  const hw_module_t* module = HwcFixture::LoadModule();
  ASSERT_NE(module, nullptr);
  const size_t descriptors = OpenDescriptors();
  {
    auto compositor = std::make_unique<HostCompositor>();
    ASSERT_GE(compositor->ExportClientSocket(), 0);
    hw_device_t* common = nullptr;
    ASSERT_EQ(module->methods->open(module, HWC_HARDWARE_COMPOSER, &common), 0);
    auto* device = reinterpret_cast<hwc_composer_device_1_t*>(common);
    auto display = ::vendor::kel::display::V1_0::IKelDisplay::getService("default");
    ASSERT_NE(display, nullptr);
    display->updateWindowState(5, 0, "task5", "Task 5", 0, 0, 100, 100, false, 1);
    display->updateWindowStateDone();

    compositor.reset();
    ASSERT_TRUE(log.WaitFor("wayland.kel", "wl display thread exited."));
    for (int i = 0; i < 3; ++i) {
      Frame frame({NamedLayer("KelLayer-5#a#0")});
      const int fence = eventfd(0, EFD_CLOEXEC);
      frame.layer(0).acquireFenceFd = fence;
      hwc_display_contents_1_t* displays[] = {frame.contents()};
      EXPECT_EQ(device->prepare(device, 1, displays), 0);
      EXPECT_EQ(device->set(device, 1, displays), 0);
      EXPECT_EQ(fcntl(fence, F_GETFD), -1);
      EXPECT_EQ(frame.layer(0).acquireFenceFd, -1);
    }
    EXPECT_EQ(
        log.Count(kHwcTag, ANDROID_LOG_ERROR, "Skip frames: the compositor connection is lost."),
        1u);
    // Android may still change its windows; nothing reaches the host.
    display->updateWindowState(6, 0, "task6", "Task 6", 0, 0, 100, 100, false, 1);
    display->updateWindowStateDone();
    display.clear();
    EXPECT_EQ(common->close(common), 0);
  }
  unsetenv("WAYLAND_SOCKET");
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
}  // namespace peloos
