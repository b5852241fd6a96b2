// The daemon binary with cameras attached, under the simulator program on a private bus: what a
// camera sends on its own reaches the bus as signals, a second daemon started by mistake leaves
// the cameras alone, and SIGTERM while cameras come and go always ends in an orderly exit.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "camera_e2e_support.h"

namespace {

using camerad_testing::CameraDaemonTest;
using camerad_testing::RunCommand;
using camerad_testing::SimControl;
using camerad_testing::WaitForProcessEnd;
using namespace std::chrono_literals;

using DaemonUsbEndToEndTest = CameraDaemonTest;

TEST_F(DaemonUsbEndToEndTest, EventsAndTemperaturesFromACameraBecomeSignals) {
  StartDaemon({"camera@5"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  ASSERT_GE(sim_->WaitForLine("USB read worker buffer initialized"), 0);
  // Codes that mean nothing are not reported.
  for (const char* command :
       {"event 5 0", "event 5 3", "temperature 5 0", "temperature 5 45", "event 5 12"}) {
    EXPECT_EQ(control_.Send(command), "ok") << command;
  }
  ASSERT_GE(monitor_->WaitForLine("DeviceEventReport ('unknown', byte 0x05)"), 0);
  ASSERT_GE(monitor_->WaitForLine("SystemTemperatureChanged (45, byte 0x05)"), 0);
  EXPECT_GE(monitor_->WaitForLine("DeviceEventReport ('video_start', byte 0x05)"), 0);
  EXPECT_EQ(CountMonitorLines("DeviceEventReport"), 2u);
  EXPECT_EQ(CountMonitorLines("SystemTemperatureChanged"), 1u);
  EXPECT_GE(sim_->WaitForLine("OnDeviceReport message video_start"), 0);
  EXPECT_GE(sim_->WaitForLine("OnSystemTemperatureChanged temp 45 address 5"), 0);

  // A header of the wrong length is logged and the next packet still arrives.
  EXPECT_EQ(control_.Send("raw 5 000000020801"), "ok");
  EXPECT_EQ(control_.Send("event 5 7"), "ok");
  ASSERT_GE(monitor_->WaitForLine("DeviceEventReport ('isp_crash', byte 0x05)"), 0);
  EXPECT_GE(sim_->WaitForLine("Read head error (actual_length: 6)"), 0);

  int status = sim_->Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DaemonUsbEndToEndTest, ASecondDaemonLeavesTheCamerasAlone) {
  StartDaemon({"camera@5"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  const std::string transfers = control_.Send("transfers 5");
  ASSERT_EQ(control_.Send("handles 5"), "ok 1");

  std::string spawned = control_.Send("spawn");
  ASSERT_EQ(spawned.rfind("ok ", 0), 0u) << spawned;
  pid_t second = std::atoi(spawned.substr(3).c_str());
  ASSERT_TRUE(WaitForProcessEnd(second));
  std::string status;
  for (int i = 0; i < 500 && (status = InstanceStatus(second)) == "running"; ++i) {
    std::this_thread::sleep_for(10ms);  // until the simulator has reaped it
  }
  EXPECT_EQ(status, "exited 69");  // EX_UNAVAILABLE
  EXPECT_GE(sim_->WaitForLine("ostrel.PeloUsbDeviceService is owned by another process; the "
                              "cameras are left alone"),
            0);
  // The camera saw no request of the second daemon: no descriptor read, no halt cleared.
  EXPECT_EQ(control_.Send("transfers 5"), transfers);
  EXPECT_EQ(control_.Send("handles 5"), "ok 1");
  EXPECT_EQ(GetCameras(), (std::map<int, std::string>{{5, "Ai_Camera"}}));

  int exit = sim_->Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit));
  EXPECT_EQ(WEXITSTATUS(exit), 0);
}

// UpdateFirmware on the bus: the image reaches the camera, the progress and outcome come back as
// UpdateStatusChanged, and the caller's own rights (as the bus knows its connection) decide which
// files the daemon may use for it.
TEST_F(DaemonUsbEndToEndTest, AFirmwareUpdateOnTheBusReportsItsProgressAndOutcome) {
  StartDaemon({"camera@5"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  const std::string image = dir_ + "/fw.img";
  {
    std::ofstream out(image, std::ios::binary);
    for (int i = 0; i < 3 * 4070 + 100; ++i) out.put(static_cast<char>(i * 7));
  }
  chmod(dir_.c_str(), 0755);
  chmod(image.c_str(), 0600);
  const std::string call = "busctl --address=" + address_ +
                           " call ostrel.PeloUsbDeviceService /ostrel/PeloUsbDeviceService "
                           "ostrel.PeloUsbDeviceInterface UpdateFirmware sy ";
  // Another user may not have root's file sent, nor deleted.
  EXPECT_EQ(
      RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups " + call + image + " 5 2>&1"),
      "");
  ASSERT_GE(monitor_->WaitForLine("UpdateStatusChanged ('OtaImageInvalid', byte 0x05, 0.0)"), 0);
  EXPECT_GE(sim_->WaitForLine("is not readable and removable by the caller (uid 65534); refused"),
            0);
  EXPECT_EQ(control_.Send("ota 5").find("ok starts=0 "), 0u);

  EXPECT_EQ(RunCommand(call + image + " 5 2>&1"), "");
  ASSERT_GE(monitor_->WaitForLine("UpdateStatusChanged ('Succeeded', byte 0x05, 1.0)", 0, 30s), 0);
  for (const char* line : {"UpdateStatusChanged ('Ready', byte 0x05, 0.0)",
                           "UpdateStatusChanged ('StartTransfer', byte 0x05, 0.0)",
                           "UpdateStatusChanged ('InProgress', byte 0x05, 0.3",
                           "UpdateStatusChanged ('CheckMd5', byte 0x05, 1.0)",
                           "UpdateStatusChanged ('Verifying', byte 0x05, 1.0)"}) {
    EXPECT_GE(monitor_->WaitForLine(line), 0) << line;
  }
  // The last chunk moves the progress by less than 1 %: not reported.
  EXPECT_EQ(CountMonitorLines("'InProgress'"), 3u);
  const std::string ota = control_.Send("ota 5");
  EXPECT_NE(ota.find("received=12310 chunks=4 offsets=ok"), std::string::npos) << ota;
  EXPECT_NE(ota.find("verdict=5"), std::string::npos) << ota;
  EXPECT_FALSE(std::filesystem::exists(image));
  EXPECT_GE(sim_->WaitForLine("update firmware path " + image), 0);

  int status = sim_->Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// SIGTERM while the hot-plug reports of cameras coming and going are on their way to the bus:
// the daemon ends with 0 every time (no report may outlive the objects it uses). The count is
// small by default; KEL_CAMERA_TEARDOWN_CYCLES sets another (200 for the full run).
TEST_F(DaemonUsbEndToEndTest, SigtermWhileCamerasComeAndGoEndsCleanlyEveryTime) {
  int cycles = 8;
  if (const char* text = std::getenv("KEL_CAMERA_TEARDOWN_CYCLES")) cycles = std::atoi(text);
  StartDaemon({"memory-stick@9"});
  pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  SimControl plugger;
  ASSERT_TRUE(plugger.Connect(dir_ + "/sim.sock"));
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle > 0) {
      std::string spawned = control_.Send("spawn");
      ASSERT_EQ(spawned.rfind("ok ", 0), 0u) << spawned;
      daemon = std::atoi(spawned.substr(3).c_str());
    }
    // Each instance logs its start-up announcement once it owns the name and watches USB.
    const size_t started = static_cast<size_t>(cycle) + 1;
    ASSERT_TRUE(sim_->WaitForCount("OnDeviceStatusChanged status DisconnectAll", started));

    std::atomic<bool> plugging{true};
    std::thread churn([&] {
      const bool tap = cycle % 2;
      while (plugging) {
        size_t from = sim_->Lines().size();
        std::string reply = plugger.Send(tap ? "plug tap" : "plug camera");
        if (reply.rfind("ok ", 0) != 0) continue;
        int address = std::atoi(reply.substr(3).c_str());
        // Pulled out once it is reported (or soon, once the daemon is going).
        sim_->WaitForLine(
            "OnDeviceStatusChanged status Connected address " + std::to_string(address), from, 2s);
        plugger.Send("unplug " + std::to_string(address));
      }
    });
    // SIGTERM lands once a few reports of this instance are out, so more are on their way.
    const std::string connected = "OnDeviceStatusChanged status Connected";
    size_t reports = 0;
    for (const auto& line : sim_->Lines()) reports += line.find(connected) != std::string::npos;
    EXPECT_TRUE(sim_->WaitForCount(connected, reports + 1 + cycle % 3));
    kill(daemon, SIGTERM);
    bool ended = WaitForProcessEnd(daemon, 30s);
    plugging = false;
    churn.join();
    ASSERT_TRUE(ended) << "the daemon did not end after SIGTERM";
    std::string status;
    for (int i = 0; i < 500 && (status = InstanceStatus(daemon)) == "running"; ++i) {
      std::this_thread::sleep_for(10ms);  // until the simulator has reaped it
    }
    if (status != "exited 0") {
      auto lines = sim_->Lines();
      for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
        std::fprintf(stderr, "%s\n", lines[i].c_str());
      }
    }
    ASSERT_EQ(status, "exited 0");
  }
}

}  // namespace
