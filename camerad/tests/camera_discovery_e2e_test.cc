// The shipped daemon on a private bus, on top of the camera simulator program: cameras and
// taps coming and going are seen through GetCameras and DeviceStatusChanged, with busctl and
// gdbus as the clients. Paths of the programs come from the environment (set by the build).
#include "camera_e2e_support.h"

namespace {

using camerad_testing::CameraDaemonTest;
using CameraDiscoveryEndToEndTest = CameraDaemonTest;
using namespace std::chrono_literals;

TEST_F(CameraDiscoveryEndToEndTest, CamerasAndTapsComingAndGoingAreSeenOnTheBus) {
  StartDaemon({"camera@5", "memory-stick@6"});
  // Devices present at start are managed without a report.
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  EXPECT_LT(monitor_->WaitForLine(Signal("Connected", "Ai_Camera", 5), 0, 0ms), 0);

  size_t from = monitor_->Lines().size();
  int tap = Plug("tap");
  ASSERT_GE(monitor_->WaitForLine(Signal("Connected", "Pelo_Tap", tap), from), 0);
  EXPECT_EQ(GetCameras(), (std::map<int, std::string>{{5, "Ai_Camera"}, {tap, "Pelo_Tap"}}));

  from = monitor_->Lines().size();
  ASSERT_EQ(control_.Send("unplug 6"), "ok");
  ASSERT_GE(monitor_->WaitForLine(Signal("Disconnected", "Unknown", 6), from), 0);
  from = monitor_->Lines().size();
  ASSERT_EQ(control_.Send("unplug 5"), "ok");
  ASSERT_GE(monitor_->WaitForLine(Signal("Disconnected", "Ai_Camera", 5), from), 0);
  EXPECT_EQ(GetCameras(), (std::map<int, std::string>{{tap, "Pelo_Tap"}}));

  // Wrong devices come and go without being managed.
  from = monitor_->Lines().size();
  int wrong = Plug("unknown-product");
  // Nothing on the bus tells that the daemon saw it arrive; its string-descriptor reads do. An
  // unplug before that could reach libusb as a departure of a device it never knew.
  ASSERT_TRUE(WaitUntilIdentified(wrong));
  ASSERT_EQ(control_.Send("unplug " + std::to_string(wrong)), "ok");
  ASSERT_GE(monitor_->WaitForLine(Signal("Disconnected", "Unknown", wrong), from), 0);
  EXPECT_EQ(GetCameras(), (std::map<int, std::string>{{tap, "Pelo_Tap"}}));

  int status = sim_->Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CameraDiscoveryEndToEndTest, TwoHundredPlugCyclesKeepTheDaemonSteady) {
  // A device plugged before the daemon's first enumeration would be taken without a signal; the
  // memory stick being identified shows that the enumeration has its list.
  StartDaemon({"memory-stick@9"});
  ASSERT_TRUE(WaitUntilIdentified(9));
  std::string pid_reply = control_.Send("pid");
  pid_t daemon = std::atoi(pid_reply.substr(3).c_str());
  ASSERT_GT(daemon, 0);

  size_t descriptors_before = 0;
  size_t signals_before = 0;
  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    const char* model = i % 3 == 2 ? "tap" : "camera";
    const char* type = i % 3 == 2 ? "Pelo_Tap" : "Ai_Camera";
    size_t from = monitor_->Lines().size();
    int address = Plug(model);
    ASSERT_GE(monitor_->WaitForLine(Signal("Connected", type, address), from), 0) << i;
    ASSERT_EQ(GetCameras(), (std::map<int, std::string>{{address, type}})) << i;
    from = monitor_->Lines().size();
    ASSERT_EQ(control_.Send("unplug " + std::to_string(address)), "ok");
    ASSERT_GE(monitor_->WaitForLine(Signal("Disconnected", type, address), from), 0) << i;
    ASSERT_TRUE(GetCameras().empty()) << i;
    if (i == 9) {  // after warming up
      descriptors_before = OpenDescriptors(daemon);
      signals_before = CountSignals();
    }
  }
  // Exactly one signal per change.
  EXPECT_EQ(CountSignals() - signals_before, static_cast<size_t>(2 * (kCycles - 10)));
  // The last camera's handle closes on its own runner just after the signal; give it the moment.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (OpenDescriptors(daemon) != descriptors_before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(OpenDescriptors(daemon), descriptors_before);

  int status = sim_->Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
