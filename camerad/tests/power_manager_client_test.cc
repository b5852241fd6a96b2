// The power-manager client against a private bus, with the fake power manager present or not.

#include "dbus_client/power_manager_client.h"

#include <base/functional/bind.h>
#include <base/logging_testing.h>
#include <base/run_loop.h>
#include <base/task/single_thread_task_executor.h>
#include <dbus/bus.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_power_manager.h"
#include "private_bus.h"

namespace {

using logging::LOGGING_ERROR;
using logging::LOGGING_INFO;

// What the observer saw, in order: "volume N" or "muted 0/1".
class RecordingObserver : public PowerManagerClient::Observer {
 public:
  // Each callback adds one string, so events keeps the order in which notifications arrived.
  void OnHdmiVolumeChanged(int32_t volume) override { Add("volume " + std::to_string(volume)); }
  void OnHdmiVolumeMuted(bool muted) override { Add(std::string("muted ") + (muted ? "1" : "0")); }

  // Runs the loop until count events were seen (or a time-out passed).
  bool WaitForEvents(size_t count) {
    // Returns at once when enough events have already been seen, without running the loop.
    if (events.size() >= count) return true;
    base::RunLoop loop;
    // quit_ lets Add stop the loop as soon as the wanted count is reached.
    quit_ = loop.QuitClosure();
    wanted_ = count;
    auto timeout = base::SingleThreadTaskExecutor::Current()->task_runner();
    // The loop stops after 10 seconds at the latest; the return value then tells a time-out from
    // success.
    timeout->PostDelayedTask(FROM_HERE, loop.QuitClosure(), base::Seconds(10));
    loop.Run();
    // Cleared so events that arrive outside a wait do not run the quit closure of a loop that has
    // finished.
    quit_.Reset();
    return events.size() >= count;
  }

  std::vector<std::string> events;

 private:
  void Add(std::string event) {
    events.push_back(std::move(event));
    if (quit_ && events.size() >= wanted_) quit_.Run();
  }
  base::RepeatingClosure quit_;
  size_t wanted_ = 0;
};

class PowerManagerClientTest : public ::testing::Test {
 protected:
  // Each test gets its own bus daemon; its address is held in address_ until TearDown.
  void SetUp() override {
    bus_daemon_ = kel::testing::PrivateBus::Start();
    ASSERT_TRUE(bus_daemon_);
    address_.emplace(bus_daemon_->address());
  }
  void TearDown() override {
    // The client goes first, then the bus connection is shut down, and only then are the fake and
    // the address released.
    client_.reset();
    if (bus_) bus_->ShutdownAndBlock();
    fake_.reset();
    address_.reset();
  }

  void StartClient() {
    dbus::Bus::Options options;
    options.bus_type = dbus::Bus::SYSTEM;
    bus_ = std::make_shared<dbus::Bus>(options);
    ASSERT_TRUE(bus_->Connect());
    client_ = std::make_unique<PowerManagerClient>(bus_);
    client_->AddObserver(&observer_);
  }

  std::unique_ptr<kel::testing::PrivateBus> bus_daemon_;
  std::optional<kel::testing::ScopedSystemBusAddress> address_;
  // Supplies the current task runner that WaitForEvents posts its time-out to.
  base::SingleThreadTaskExecutor executor_;
  scoped_refptr<dbus::Bus> bus_;
  std::unique_ptr<kel::testing::FakePowerManager> fake_;
  // Declared before client_, so the client is destroyed before the observer it holds.
  RecordingObserver observer_;
  std::unique_ptr<PowerManagerClient> client_;
};

TEST_F(PowerManagerClientTest, AbsentPowerManagerReportsBothSignalsUnconnectedAndVolumeZeroOnce) {
  logging::testing::LogCapture capture;
  StartClient();
  ASSERT_TRUE(observer_.WaitForEvents(1));
  // Draining the loop after the first event lets any extra event show up, so the equality check
  // proves there was only one.
  base::RunLoop().RunUntilIdle();
  EXPECT_EQ(observer_.events, (std::vector<std::string>{"volume 0"}));
  EXPECT_EQ(
      capture.Count(LOGGING_INFO,
                    "Interface org.chromium.PowerManager Signal HdmiVolumeChanged connected 0"),
      1u);
  EXPECT_EQ(capture.Count(LOGGING_INFO,
                          "Interface org.chromium.PowerManager Signal HdmiMuteChanged connected 0"),
            1u);
  EXPECT_EQ(capture.Count(LOGGING_ERROR, " GetHdmiVolume 0"), 1u);
}

TEST_F(PowerManagerClientTest, PresentPowerManagerGivesItsVolumeThenEveryChangeInOrder) {
  // Started before the client, so the client's first query finds volume 17.
  fake_ = kel::testing::FakePowerManager::Start(17);
  ASSERT_TRUE(fake_);
  logging::testing::LogCapture capture;
  StartClient();
  ASSERT_TRUE(observer_.WaitForEvents(1));
  base::RunLoop().RunUntilIdle();
  EXPECT_EQ(fake_->volume_queries(), 1);
  EXPECT_EQ(
      capture.Count(LOGGING_INFO,
                    "Interface org.chromium.PowerManager Signal HdmiVolumeChanged connected 1"),
      1u);
  EXPECT_EQ(capture.Count(LOGGING_INFO,
                          "Interface org.chromium.PowerManager Signal HdmiMuteChanged connected 1"),
            1u);
  EXPECT_EQ(capture.Count(LOGGING_ERROR, " GetHdmiVolume 17"), 1u);

  fake_->EmitVolumeChanged(30);
  fake_->EmitMuteChanged(true);
  fake_->EmitMuteChanged(false);
  fake_->EmitVolumeChanged(-1);  // passed on as it comes
  ASSERT_TRUE(observer_.WaitForEvents(5));
  EXPECT_EQ(observer_.events, (std::vector<std::string>{"volume 17", "volume 30", "muted 1",
                                                        "muted 0", "volume -1"}));
  // The signals do not trigger another volume query.
  EXPECT_EQ(fake_->volume_queries(), 1);
}

// Signals from a power manager that appears after the client connected still reach the observer.
TEST_F(PowerManagerClientTest, PowerManagerStartingLaterIsStillHeard) {
  StartClient();
  ASSERT_TRUE(observer_.WaitForEvents(1));
  fake_ = kel::testing::FakePowerManager::Start(0);
  ASSERT_TRUE(fake_);
  fake_->EmitVolumeChanged(12);
  ASSERT_TRUE(observer_.WaitForEvents(2));
  EXPECT_EQ(observer_.events, (std::vector<std::string>{"volume 0", "volume 12"}));
}

TEST_F(PowerManagerClientTest, ObserverAddedTwiceIsFatal) {
  StartClient();
  EXPECT_DEATH(client_->AddObserver(&observer_), "Observers can only be added once!");
}

}  // namespace
