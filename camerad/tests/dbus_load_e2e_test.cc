// The camera service under load: eight clients call queries without pause against two cameras
// while one of them is unplugged and plugged again every second. Every call is answered, and the
// bus itself (a monitor on it) sees each call answered exactly once; the daemon's descriptors
// stay as they were and it ends cleanly (under ASan: with no leak).
//
// The suite runs it for 5 seconds; KEL_CAMERA_LOAD_SECONDS=30 gives the full run.
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <map>
#include <set>

#include "camera_e2e_support.h"

namespace {

using camerad_testing::CameraDaemonTest;
using camerad_testing::Child;
using namespace std::chrono_literals;

constexpr char kService[] = "ostrel.PeloUsbDeviceService";
constexpr char kPath[] = "/ostrel/PeloUsbDeviceService";
constexpr char kInterface[] = "ostrel.PeloUsbDeviceInterface";

struct Tally {
  std::atomic<int> values{0};      // answered with values (failure values included)
  std::atomic<int> errors{0};      // answered with an error the service sends
  std::atomic<int> unanswered{0};  // NoReply, time-outs: never acceptable
  std::mutex mutex;
  std::set<std::string> unexpected;
};

void Client(const std::string& address, int seed, std::atomic<bool>* stop, Tally* tally) {
  auto connection = sdbus::createSessionBusConnectionWithAddress(address);
  auto proxy = sdbus::createProxy(*connection, kService, kPath);
  const char* const queries[] = {
      "GetPtzStatus",  "GetHdrStatus",         "GetWorkMode",
      "GetCameraInfo", "GetAutoUpgradeStatus", "GetDontRemindUpdateStatus",
      "GetCameras"};
  for (int i = seed; !stop->load(); ++i) {
    const char* method = queries[i % std::size(queries)];
    const uint8_t camera = (i / 3) % 2 ? 5 : 6;
    auto call = proxy->createMethodCall(kInterface, method);
    if (std::string(method) != "GetCameras") call << camera;
    try {
      proxy->callMethod(call, 30'000'000);
      ++tally->values;
    } catch (const sdbus::Error& e) {
      // Replugged camera: the generic failure (not managed) or the USB error (request lost).
      if (e.getName() == "org.freedesktop.DBus.Error.Failed") {
        ++tally->errors;
      } else {
        ++tally->unanswered;
        std::lock_guard<std::mutex> lock(tally->mutex);
        tally->unexpected.insert(e.getName() + ": " + e.getMessage());
      }
    }
  }
}

using DBusLoadTest = CameraDaemonTest;

// What each of the process's descriptors refers to.
std::multiset<std::string> Descriptors(pid_t pid) {
  std::multiset<std::string> targets;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Sockets and pipes differ only by inode.
    if (target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0) {
      target = target.substr(0, target.find(':'));
    }
    targets.insert(target);
  }
  return targets;
}

std::string Describe(const std::multiset<std::string>& targets) {
  std::string text;
  for (const auto& t : targets) text += t + " ";
  return text;
}

TEST_F(DBusLoadTest, EveryCallIsAnsweredExactlyOnceWhileACameraComesAndGoes) {
  const int seconds =
      std::max(1, std::atoi(camerad_testing::Env("KEL_CAMERA_LOAD_SECONDS").c_str()));
  const int duration = camerad_testing::Env("KEL_CAMERA_LOAD_SECONDS").empty() ? 5 : seconds;
  StartDaemon({"camera@5", "camera@6"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}, {6, "Ai_Camera"}}));
  ASSERT_TRUE(WaitUntilIdentified(5));
  ASSERT_TRUE(WaitUntilIdentified(6));
  pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  // Warmed up first: what the daemon opens once on first use (its delayed-task timers) is not
  // what the load could leak.
  {
    Tally warm_up;
    std::atomic<bool> stop{false};
    std::thread client(Client, address_, 0, &stop, &warm_up);
    ASSERT_EQ(control_.Send("unplug 6"), "ok");
    ASSERT_EQ(Plug("camera", 6), 6);
    std::this_thread::sleep_for(1s);
    stop = true;
    client.join();
    ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}, {6, "Ai_Camera"}}));
    ASSERT_TRUE(WaitUntilIdentified(6));
    std::this_thread::sleep_for(300ms);
  }
  const auto descriptors_before = Descriptors(daemon);

  // Every call to the service and every answer, as the bus routes them.
  Child watcher({"dbus-monitor", "--address", address_, "--profile",
                 "type='method_call',destination='ostrel.PeloUsbDeviceService'",
                 "type='method_return'", "type='error'"},
                {}, true);
  ASSERT_GE(watcher.WaitForLine("NameAcquired"), 0);

  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) clients.emplace_back(Client, address_, i, &stop, &tally);
  int replugs = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(duration);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(control_.Send("unplug 6"), "ok");
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(Plug("camera", 6), 6);
    ++replugs;
  }
  stop = true;
  for (auto& client : clients) client.join();
  const int calls = tally.values + tally.errors + tally.unanswered;
  std::printf(
      "%d clients, %d s, %d replugs: %d calls, %d answered with values, %d with errors, "
      "%d unanswered\n",
      8, duration, replugs, calls, tally.values.load(), tally.errors.load(),
      tally.unanswered.load());
  EXPECT_EQ(tally.unanswered, 0) << *tally.unexpected.begin();
  EXPECT_GT(tally.values, 8 * duration);

  // The monitor: each call's serial (per sender) answered exactly once.
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}, {6, "Ai_Camera"}}));
  std::this_thread::sleep_for(300ms);
  std::map<std::pair<std::string, std::string>, int> answers;  // (caller, serial) -> answers
  std::string service_name;
  for (const std::string& line : watcher.Lines()) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (f.size() >= 8 && f[0] == "mc" && f[4] == kService && f[6] == kInterface) {
      answers.emplace(std::make_pair(f[3], f[2]), 0);
    } else if (f.size() >= 6 && (f[0] == "mr" || f[0] == "err")) {
      auto it = answers.find({f[4], f[5]});
      if (it != answers.end()) ++it->second;
    }
  }
  int once = 0;
  for (const auto& [call, n] : answers) {
    EXPECT_EQ(n, 1) << "call " << call.second << " of " << call.first;
    once += n == 1;
  }
  std::printf("the bus saw %zu calls, %d answered exactly once\n", answers.size(), once);
  EXPECT_GE(static_cast<int>(answers.size()), calls);

  const auto descriptors_after = Descriptors(daemon);
  std::printf("daemon descriptors: %zu before, %zu after\n", descriptors_before.size(),
              descriptors_after.size());
  EXPECT_EQ(descriptors_after, descriptors_before)
      << "before: " << Describe(descriptors_before) << "\nafter: " << Describe(descriptors_after);
  EXPECT_EQ(sim_->Stop(SIGTERM), 0) << SimOutput();
}

}  // namespace
