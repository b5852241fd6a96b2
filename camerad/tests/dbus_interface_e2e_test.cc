// The daemon's D-Bus interface end to end: the shipped daemon under the camera simulator on a
// private bus, called through sdbus-c++ as any client would. Every method with a camera that
// answers well, with one that answers wrongly, with garbage or not at all, and unplugged or
// stopped mid-request; the callers always get exactly one answer.
#include <sdbus-c++/sdbus-c++.h>

#include <future>
#include <optional>
#include <tuple>

#include "camera_e2e_support.h"
#include "fake_power_manager.h"

namespace {

using camerad_testing::CameraDaemonTest;
using namespace std::chrono_literals;

constexpr char kService[] = "ostrel.PeloUsbDeviceService";
constexpr char kPath[] = "/ostrel/PeloUsbDeviceService";
constexpr char kInterface[] = "ostrel.PeloUsbDeviceInterface";
// Makes the cameras' 5 s and 60 s time-outs take 0.25 s and 3 s.
constexpr char kFastTime[] = "PELO_CAMERAD_TEST_TIME_SCALE=20";

// A client of its own (one connection per thread, as sd-bus wants).
class Client {
 public:
  explicit Client(const std::string& address)
      : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
        proxy_(sdbus::createProxy(*connection_, kService, kPath)) {}

  // Calls the method; its error (name and message) when it failed, else the reply.
  template <typename... Args>
  sdbus::MethodReply Call(const std::string& method, std::string* error, const Args&... args) {
    auto call = proxy_->createMethodCall(kInterface, method);
    ((call << args), ...);
    try {
      return proxy_->callMethod(call, 120'000'000);
    } catch (const sdbus::Error& e) {
      *error = e.getName() + ": " + e.getMessage();
      return {};
    }
  }

  // The values of a successful reply; fails the test otherwise.
  template <typename... Out, typename... Args>
  std::tuple<Out...> Get(const std::string& method, const Args&... args) {
    std::string error;
    auto reply = Call(method, &error, args...);
    std::tuple<Out...> values{};
    EXPECT_EQ(error, "") << method;
    if (error.empty()) std::apply([&](auto&... v) { ((reply >> v), ...); }, values);
    return values;
  }

  // The error a call ends with ("" when it succeeded).
  template <typename... Args>
  std::string ErrorOf(const std::string& method, const Args&... args) {
    std::string error;
    (void)Call(method, &error, args...);
    return error;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

using Strings5 = std::tuple<std::string, std::string, std::string, std::string, std::string>;

const std::string kUsbError =
    "org.freedesktop.DBus.Error.Failed: AiCameraDBusDomain/-5: USB I/O error";
const std::string kGenericFailure = "org.freedesktop.DBus.Error.Failed: error occurred in ";

class DBusInterfaceTest : public CameraDaemonTest {
 protected:
  std::string Settings(int address) { return control_.Send("settings " + std::to_string(address)); }
  std::string Received(int address) { return control_.Send("received " + std::to_string(address)); }
  void Set(int address, const std::string& what) {
    ASSERT_EQ(control_.Send("set " + std::to_string(address) + " " + what), "ok") << what;
  }
  // Waits until the camera's settings show `fragment`.
  bool WaitForSetting(int address, const std::string& fragment) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Settings(address).find(fragment) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "never " << fragment << " in " << Settings(address);
    return false;
  }
  bool WaitForReceived(int address, const std::string& word) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((Received(address) + " ").find(" " + word + " ") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "never " << word << " in " << Received(address);
    return false;
  }
  size_t DaemonLines(const std::string& fragment) {
    size_t n = 0;
    for (const auto& line : sim_->Lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }
  // The daemon's output reaches the test through a pipe and a reader thread, so a line logged just
  // before the last reply went out can still be on its way when the reply arrives.
  size_t WaitForDaemonLines(const std::string& fragment, size_t expected) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    size_t n = DaemonLines(fragment);
    while (n < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      n = DaemonLines(fragment);
    }
    return n;
  }
};

TEST_F(DBusInterfaceTest, EveryMethodReachesAWellBehavedCamera) {
  StartDaemon({"camera@5"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  Client client(address_);
  const uint8_t cam = 5;

  // Queries, with the camera's stored answers.
  Set(5, "work-mode 3");
  Set(5, "ptz 2.5 10 -5");
  Set(5, "hdr 2");
  Set(5, "auto-upgrade 2");
  Set(5, "dont-remind 1");
  Set(5, "pair-result 7");
  Set(5, "restore-result 0");
  EXPECT_EQ(
      (client.Get<std::string, std::string, std::string, std::string, std::string>("GetCameraInfo",
                                                                                   cam)),
      (Strings5{"Pelo Camera", "PC0016000001", "v0.2.5", "pelo-0016-000001", "Pelo AI Camera"}));
  EXPECT_EQ(client.Get<std::string>("GetWorkMode", cam), std::make_tuple(std::string("AUTO_EPTZ")));
  EXPECT_EQ((client.Get<double, double, double>("GetPtzStatus", cam)),
            std::make_tuple(2.5, 10.0, -5.0));
  EXPECT_EQ(client.Get<int32_t>("GetHdrStatus", cam), std::make_tuple(2));
  EXPECT_EQ(client.Get<int32_t>("GetAutoUpgradeStatus", cam), std::make_tuple(2));
  EXPECT_EQ(client.Get<int32_t>("GetDontRemindUpdateStatus", cam), std::make_tuple(1));
  EXPECT_EQ(client.Get<int32_t>("GetCheckPairResult", cam), std::make_tuple(7));
  EXPECT_EQ(client.Get<int32_t>("RestoreFirmware", cam, std::string("v0.2.4")), std::make_tuple(0));
  Set(5, "restore-result 1");
  EXPECT_EQ(client.Get<int32_t>("RestoreFirmware", cam, std::string("v0.2.4")), std::make_tuple(1));
  const std::string secret = "s3cr3t-wifi-pass";
  EXPECT_EQ((client.Get<std::string, std::string, std::string, std::string, std::string>(
                "SetPairInfo", cam, std::string("aa:bb"), std::string("office"), secret,
                std::string("10.0.0.1"), std::string("10.0.0.2"), std::string("host 1.0"),
                std::string("cc:dd"), std::string("2412"))),
            (Strings5{"aa:bb", "office", secret, "10.0.0.1", "cc:dd"}));
  // A work mode without a name reads as the empty string.
  Set(5, "work-mode 9");
  EXPECT_EQ(client.Get<std::string>("GetWorkMode", cam), std::make_tuple(std::string()));

  // Commands: each changes what the camera holds.
  struct Command {
    std::function<void()> call;
    std::string setting;
    std::string log;
  };
  const Command commands[] = {
      {[&] { client.Get<>("SetPtzStatus", cam, 1.5, -2.0, 3.0); }, "zoom=3 pan=1.5 tilt=-2",
       "SetPtzStatus pan=1.5 tilt=-2 zoom=3 address=5"},
      {[&] { client.Get<>("SetAecStatus", cam, true); }, "aec=1", "SetAecStatus enable = true"},
      {[&] { client.Get<>("SetHdrStatus", cam, int32_t{1}); }, "hdr=1", "SetHdrStatus hdr = 1"},
      {[&] { client.Get<>("EnableAutoFraming", cam, true); }, "work-mode=3",
       "EnableAutoFraming: address=5 enable=true"},
      {[&] { client.Get<>("EnableGalleryView", cam, true); }, "work-mode=4",
       "EnableGalleryView: address=5 enable=true"},
      {[&] { client.Get<>("EnableManualMode", cam, true); }, "work-mode=2",
       "EnableManualMode: address=5 enable=true"},
      {[&] { client.Get<>("EnableManualMode", cam, false); }, "work-mode=1",
       "EnableManualMode: address=5 enable=false"},
      {[&] { client.Get<>("SetAutoUpgradeStatus", cam, false); }, "auto-upgrade=1",
       "SetAutoUpgradeStatus enable = false"},
      {[&] { client.Get<>("SetDontRemindUpdateStatus", cam, true); }, "dont-remind=2",
       "SetDontRemindUpdateStatus enable = true"},
      {[&] { client.Get<>("ResetFactory", cam); }, "factory-resets=1", "ResetFactory"},
  };
  for (const auto& command : commands) {
    command.call();
    EXPECT_TRUE(WaitForSetting(5, command.setting)) << command.log;
    EXPECT_GE(sim_->WaitForLine(command.log), 0) << command.log;
  }
  const auto before = std::chrono::system_clock::now();
  client.Get<>("SyncSystemTime", cam);
  EXPECT_GE(sim_->WaitForLine("SyncSystemTime: address=5"), 0);
  ASSERT_TRUE(WaitForSetting(5, "time=1"));
  std::string settings = Settings(5);
  long long sent = std::atoll(settings.substr(settings.find(" time=") + 6).c_str());
  EXPECT_NEAR(sent, std::chrono::system_clock::to_time_t(before), 5);

  // The log export ends in its signal.
  client.Get<>("ExportLog", cam);
  EXPECT_GE(sim_->WaitForLine("fetching for device syslog."), 0);
  EXPECT_GE(monitor_->WaitForLine("LogExported (byte 0x05, '/tmp/rv1126_c1.log')"), 0)
      << SimOutput();
  EXPECT_GE(sim_->WaitForLine("OnLogExported: exported path: /tmp/rv1126_c1.log"), 0);
  // The skip marks the camera's update skipped.
  client.Get<>("SkipUpgrade", cam);
  EXPECT_GE(sim_->WaitForLine("SkipUpgrade, address = "), 0);
  EXPECT_GE(sim_->WaitForLine("SkipUpgrade request recv"), 0);
  // An update of a file that is not there fails at once, with its status on the bus.
  client.Get<>("UpdateFirmware", std::string(dir_ + "/missing.img"), cam);
  EXPECT_GE(sim_->WaitForLine("update firmware path " + dir_ + "/missing.img"), 0);
  EXPECT_GE(monitor_->WaitForLine("UpdateStatusChanged ('OtaImageInvalid', byte 0x05"), 0)
      << SimOutput();
  // The camera's USB port is reset; the camera stays managed.
  client.Get<>("ResetDevice", cam);
  EXPECT_GE(sim_->WaitForLine("ResetDevice: address=5"), 0);
  EXPECT_GE(sim_->WaitForLine("Camera reset invoked successful."), 0);

  // Success lines of the queries; the password never reaches the log.
  for (const char* line : {"OnGetCameraInfo", "OnGetWorkMode", "OnGetPtzStatus", "OnGetHdrStatus",
                           "state =2", "state =1", "pair_result =7", "OnRestoreFirmware, result =0",
                           "OnRestoreFirmware, result =1",
                           "OnGetPairInfo bt_mac:aa:bb ssid:office pwd:*** host_ip:10.0.0.1 "
                           "p2p_mac:cc:dd",
                           "RestoreFirmware, version = v0.2.4"}) {
    EXPECT_GE(sim_->WaitForLine(line), 0) << line;
  }
  EXPECT_EQ(DaemonLines(secret), 0u) << SimOutput();
  EXPECT_EQ(sim_->Stop(SIGTERM), 0) << SimOutput();
}

// The queries' answers when the camera gives no usable one.
struct Failure {
  const char* method;
  std::function<std::string(Client&)> call;  // the reply in words, or the error
  std::string value;                         // what the caller gets
};

std::vector<Failure> Failures(uint8_t cam) {
  auto words = [](auto tuple) {
    std::ostringstream out;
    std::apply([&](const auto&... v) { ((out << v << ";"), ...); }, tuple);
    return out.str();
  };
  auto get = [=](const char* method, auto tag, auto... args) {
    return [=](Client& client) {
      std::string error;
      (void)tag;
      auto reply = client.Call(method, &error, cam, args...);
      if (!error.empty()) return error;
      decltype(tag) values{};
      std::apply([&](auto&... v) { ((reply >> v), ...); }, values);
      return words(values);
    };
  };
  return {
      {"GetCameraInfo", get("GetCameraInfo", Strings5{}), kUsbError},
      {"GetWorkMode", get("GetWorkMode", std::tuple<std::string>{}), kUsbError},
      {"GetPtzStatus", get("GetPtzStatus", std::tuple<double, double, double>{}), "-1;-1;-1;"},
      {"GetHdrStatus", get("GetHdrStatus", std::tuple<int32_t>{}), "0;"},
      {"SetPairInfo",
       get("SetPairInfo", Strings5{}, std::string("aa:bb"), std::string("office"),
           std::string("hunter2-secret"), std::string("10.0.0.1"), std::string("10.0.0.2"),
           std::string("os"), std::string("cc:dd"), std::string("2412")),
       ";;;;;"},
      {"GetAutoUpgradeStatus", get("GetAutoUpgradeStatus", std::tuple<int32_t>{}), "0;"},
      {"GetDontRemindUpdateStatus", get("GetDontRemindUpdateStatus", std::tuple<int32_t>{}), "0;"},
      {"GetCheckPairResult", get("GetCheckPairResult", std::tuple<int32_t>{}), "-1;"},
      {"RestoreFirmware", get("RestoreFirmware", std::tuple<int32_t>{}, std::string("v1")), "-1;"},
  };
}

TEST_F(DBusInterfaceTest, UnusableAnswersGetTheFailureValues) {
  StartDaemon({"camera@5"}, {kFastTime});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  ASSERT_GE(sim_->WaitForLine("PELO_CAMERAD_TEST_TIME_SCALE=20"), 0);
  Client client(address_);
  // Wrong answers are told apart from silence by when they come; garbage is not a response at
  // all, so it ends in the time-out like silence (60 s for the pairing check and the restore).
  for (const char* mode : {"wrong", "garbage", "silent"}) {
    ASSERT_EQ(control_.Send(std::string("answer 5 ") + mode), "ok");
    for (const Failure& failure : Failures(5)) {
      // Device information, once the camera gave it, comes from the cache; this camera has not.
      EXPECT_EQ(failure.call(client), failure.value) << failure.method << " " << mode;
    }
  }
  for (const char* line :
       {"OnGetCameraInfo parse faild", "OnGetWorkMode parse failed", "OnGetPtzStatus parse faild",
        "OnGetHdrStatus parse faild",
        "OnGetPairInfo parse faild, reply:", "OnGetAutoUpgradeStatus parse faild. reply=",
        "OnGetDontRemindUpdateStatus parse failed. reply=",
        "OnGetCheckPairResult parse faild. reply=", "OnRestoreFirmware, failed reply ="}) {
    EXPECT_EQ(WaitForDaemonLines(line, 3), 3u) << line << SimOutput();
  }
  // The wrong answer carried the password the camera was sent: masked in the failure line.
  EXPECT_EQ(DaemonLines("hunter2-secret"), 0u) << SimOutput();
  int wrong = sim_->WaitForLine("OnGetPairInfo parse faild, reply:");
  ASSERT_GE(wrong, 0);
  EXPECT_NE(sim_->Lines()[wrong].find("***"), std::string::npos) << sim_->Lines()[wrong];
  EXPECT_EQ(sim_->Stop(SIGTERM), 0) << SimOutput();
}

TEST_F(DBusInterfaceTest, AnUnmanagedAddressGetsTheGenericFailure) {
  StartDaemon({"camera@5"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  Client client(address_);
  for (const Failure& failure : Failures(9)) {
    EXPECT_EQ(failure.call(client), kGenericFailure + failure.method) << failure.method;
  }
  // Commands to it are only logged by the USB layer; they never fail on the bus.
  EXPECT_EQ(client.ErrorOf("SetHdrStatus", uint8_t{9}, int32_t{2}), "");
  EXPECT_EQ(sim_->Stop(SIGTERM), 0) << SimOutput();
}

TEST_F(DBusInterfaceTest, AQueryInFlightIsAnsweredWhenTheCameraGoesOrTheDaemonStops) {
  StartDaemon({"camera@5", "camera@6"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}, {6, "Ai_Camera"}}));
  ASSERT_EQ(control_.Send("answer 5 silent"), "ok");
  ASSERT_EQ(control_.Send("answer 6 silent"), "ok");
  auto ask = [this](uint8_t cam, const char* method) {
    return std::async(std::launch::async, [this, cam, method] {
      Client client(address_);
      for (const Failure& failure : Failures(cam)) {
        if (std::string(failure.method) == method) return failure.call(client);
      }
      return std::string();
    });
  };
  auto queries_sent = [this](int address, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string words = Received(address);
      size_t count = 0;
      for (size_t at = 0; (at = words.find("query=", at)) != std::string::npos; ++at) ++count;
      if (count >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  // Unplugged: the 60-second query is answered at once.
  auto start = std::chrono::steady_clock::now();
  auto pair_result = ask(5, "GetCheckPairResult");
  ASSERT_TRUE(queries_sent(5, 1));
  ASSERT_EQ(control_.Send("unplug 5"), "ok");
  EXPECT_EQ(pair_result.get(), "-1;");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // Stopped: every caller still waiting gets the failure value before the daemon ends.
  auto ptz = ask(6, "GetPtzStatus");
  auto hdr = ask(6, "GetHdrStatus");
  auto check = ask(6, "GetCheckPairResult");
  ASSERT_TRUE(queries_sent(6, 3));
  pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  kill(daemon, SIGTERM);
  EXPECT_EQ(ptz.get(), "-1;-1;-1;");
  EXPECT_EQ(hdr.get(), "0;");
  EXPECT_EQ(check.get(), "-1;");
  ASSERT_TRUE(camerad_testing::WaitForProcessEnd(daemon));
  std::string status;
  for (int i = 0; i < 500 && (status = InstanceStatus(daemon)) == "running"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, "exited 0") << SimOutput();
}

TEST_F(DBusInterfaceTest, ListingAndAnnouncingTheConnectedDevices) {
  StartDaemon({});
  Client client(address_);
  EXPECT_EQ((client.Get<std::vector<uint8_t>, std::vector<std::string>>("GetCameras")),
            (std::make_tuple(std::vector<uint8_t>{}, std::vector<std::string>{})));

  Plug("camera", 5);
  Plug("camera", 6);
  Plug("tap", 7);
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}, {6, "Ai_Camera"}, {7, "Pelo_Tap"}}));
  ASSERT_GE(monitor_->WaitForLine(Signal("Connected", "Pelo_Tap", 7)), 0);
  const std::string connected = "DeviceStatusChanged ('Connected'";
  const size_t arrivals = CountMonitorLines(connected);
  EXPECT_EQ(arrivals, 3u);

  client.Get<>("NotifyCurrentConnectingDevice", std::string("ai_camera"));
  EXPECT_GE(sim_->WaitForLine("NotifyCurrentConnectingDevice unknown type ai_camera"), 0);
  client.Get<>("NotifyCurrentConnectingDevice", std::string("Ai_Camera"));
  ASSERT_TRUE(monitor_->WaitForCount(Signal("Connected", "Ai_Camera", 5), 2));
  ASSERT_TRUE(monitor_->WaitForCount(Signal("Connected", "Ai_Camera", 6), 2));
  EXPECT_GE(sim_->WaitForLine("NotifyCurrentConnectingDevice address=5 type=Ai_Camera"), 0);
  EXPECT_GE(sim_->WaitForLine("NotifyCurrentConnectingDevice address=6 type=Ai_Camera"), 0);
  client.Get<>("NotifyCurrentConnectingDevice", std::string("Pelo_Tap"));
  ASSERT_TRUE(monitor_->WaitForCount(Signal("Connected", "Pelo_Tap", 7), 2));
  // Nothing for the unknown type: two cameras and the tap once more.
  EXPECT_EQ(CountMonitorLines(connected), arrivals + 3);
  EXPECT_EQ(sim_->Stop(SIGTERM), 0) << SimOutput();
}

TEST_F(DBusInterfaceTest, AnArrivingCameraGetsTheVolumeThenTheTimeAndMutingKeepsTheVolume) {
  std::unique_ptr<kel::testing::FakePowerManager> power_manager;
  {
    kel::testing::ScopedSystemBusAddress system_bus(address_);
    power_manager = kel::testing::FakePowerManager::Start(30);
  }
  ASSERT_NE(power_manager, nullptr);
  StartDaemon({});
  ASSERT_GE(sim_->WaitForLine("OnHdmiVolumeChanged 30"), 0);

  // A tap gets only the signal.
  Plug("tap", 7);
  ASSERT_GE(monitor_->WaitForLine(Signal("Connected", "Pelo_Tap", 7)), 0);
  Plug("camera", 5);
  ASSERT_GE(monitor_->WaitForLine(Signal("Connected", "Ai_Camera", 5)), 0);
  ASSERT_TRUE(WaitForReceived(5, "volume=30"));
  ASSERT_TRUE(WaitForSetting(5, "time=1"));
  std::string words = Received(5);
  EXPECT_LT(words.find("volume=30"), words.find("time=")) << words;
  // The camera's arrival sent the volume to every device, the tap included, but no time to it.
  ASSERT_TRUE(WaitForReceived(7, "volume=30"));
  EXPECT_EQ(Received(7).find("time="), std::string::npos) << Received(7);

  // Muted: every device gets 0; the stored volume is kept for the next arrival and the unmute.
  power_manager->EmitMuteChanged(true);
  ASSERT_TRUE(WaitForSetting(5, "volume=0 "));
  EXPECT_GE(sim_->WaitForLine("OnHdmiVolumeMuted 1"), 0);
  Plug("camera", 6);
  ASSERT_TRUE(WaitForReceived(6, "volume=30"));
  power_manager->EmitMuteChanged(false);
  EXPECT_GE(sim_->WaitForLine("OnHdmiVolumeMuted 0"), 0);
  EXPECT_TRUE(WaitForSetting(5, "volume=30 "));
  // A change reaches every device.
  power_manager->EmitVolumeChanged(12);
  EXPECT_TRUE(WaitForSetting(5, "volume=12 "));
  EXPECT_TRUE(WaitForSetting(6, "volume=12 "));
  EXPECT_TRUE(WaitForReceived(7, "volume=12"));
  EXPECT_EQ(sim_->Stop(SIGTERM), 0) << SimOutput();
}

TEST_F(DBusInterfaceTest, ArgumentsOfTheWrongTypeAreRefusedByEveryMethod) {
  StartDaemon({"camera@5"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  Client client(address_);
  const char* const methods[] = {"ExportLog",
                                 "UpdateFirmware",
                                 "ResetDevice",
                                 "NotifyCurrentConnectingDevice",
                                 "GetCameras",
                                 "GetCameraInfo",
                                 "GetWorkMode",
                                 "GetPtzStatus",
                                 "GetHdrStatus",
                                 "SetPtzStatus",
                                 "SetAecStatus",
                                 "SetHdrStatus",
                                 "SyncSystemTime",
                                 "EnableAutoFraming",
                                 "EnableGalleryView",
                                 "EnableManualMode",
                                 "SetPairInfo",
                                 "GetAutoUpgradeStatus",
                                 "SetAutoUpgradeStatus",
                                 "GetDontRemindUpdateStatus",
                                 "SetDontRemindUpdateStatus",
                                 "GetCheckPairResult",
                                 "ResetFactory",
                                 "RestoreFirmware",
                                 "SkipUpgrade"};
  const std::string invalid = "org.freedesktop.DBus.Error.InvalidArgs: failed to read arguments";
  for (const char* method : methods) {
    // No method takes a double then a string; an int32 where a byte goes is wrong too.
    EXPECT_EQ(client.ErrorOf(method, 1.5, std::string("x")), invalid) << method;
    if (std::string(method) != "GetCameras" &&
        std::string(method) != "NotifyCurrentConnectingDevice" &&
        std::string(method) != "UpdateFirmware") {
      EXPECT_EQ(client.ErrorOf(method, int32_t{5}), invalid) << method;
    }
  }
  EXPECT_EQ(client.ErrorOf("GetCameras", uint8_t{5}), invalid);
  // Nothing reached the camera, and the daemon goes on serving.
  EXPECT_EQ(Settings(5).find("factory-resets=1"), std::string::npos);
  EXPECT_EQ((client.Get<std::vector<uint8_t>, std::vector<std::string>>("GetCameras")),
            (std::make_tuple(std::vector<uint8_t>{5}, std::vector<std::string>{"Ai_Camera"})));
  EXPECT_EQ(sim_->Stop(SIGTERM), 0) << SimOutput();
}

}  // namespace
