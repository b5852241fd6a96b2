// Discovery and hot-plug through the real libusb against emulated devices: the start-up
// announcement and silent enumeration, arrivals and departures, the devices that must be left
// alone, and an orderly end while devices come and go.
#include "libusb_wrapper.h"

#include <base/location.h>
#include <base/logging.h>
#include <base/logging_testing.h>
#include <base/test/task_environment.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "camera_sim.h"
#include "usb_test_support.h"
#include "usb_transfer_map.h"

namespace {

using camera_sim::DeviceModel;
using camera_sim::Simulator;
using logging::LOGGING_ERROR;
using logging::LOGGING_INFO;
using logging::testing::LogCapture;
using namespace std::chrono_literals;

struct Event {
  DeviceStatus status;
  DeviceType type;
  uint8_t address;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << DeviceStatusName(e.status) << "/" << DeviceTypeName(e.type) << "/"
            << static_cast<int>(e.address);
}

// Records every status report, with the log lines seen up to that moment.
class StatusRecorder {
 public:
  // The log pointer is not owned; the fixture declares log_ before recorder_, so the capture is
  // built first and outlives the recorder.
  explicit StatusRecorder(const LogCapture* log) : log_(log) {}

  // Each call returns a fresh callback bound to this recorder, so the constructor's status
  // callback and the hot-plug callback append to one shared list in arrival order. The lambda
  // captures this, so the recorder must outlive every callback handed out; the fixture destroys
  // wrapper_ before recorder_.
  DeviceStatusCallback Callback() {
    return DeviceStatusCallback([this](DeviceStatus status, DeviceType type, uint8_t address) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({status, type, address});
      // The number of log lines that existed when this report arrived. A test can then prove a
      // line came before the report by checking that IndexOf(line) is less than lines_at(n).
      lines_at_event_.push_back(log_->Texts().size());
      // Notified while the lock is held, so a WaitForCount that has just checked its predicate
      // cannot miss the change.
      changed_.notify_all();
    });
  }

  // Counts every report, the start-up announcement included, so WaitForCount(1) is satisfied by
  // the announcement alone. Returns false on timeout rather than failing, leaving the assertion to
  // the caller.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

  // Returns a copy, so callers can inspect the list without holding the lock while callbacks keep
  // appending.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // Uses at(), so an index past the reports recorded so far throws std::out_of_range; wait for the
  // count first.
  size_t lines_at(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_at_event_.at(index);
  }

 private:
  const LogCapture* log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<size_t> lines_at_event_;
};

class LibusbWrapperTest : public testing::Test {
 protected:
  void SetUp() override {
    // The simulator needs the umockdev mock environment; without it the test stops here instead of
    // probing real USB devices.
    ASSERT_TRUE(Simulator::InMockEnvironment()) << "run under umockdev-wrapper";
  }

  void Start() {
    wrapper_ = std::make_unique<LibusbWrapper>(recorder_.Callback());
    ASSERT_TRUE(wrapper_->RegisterHotplug(recorder_.Callback()));
    // The announcement is the first task; once it is seen the enumeration is queued. A device
    // plugged before the enumeration has run would be taken silently, so let it finish.
    ASSERT_TRUE(recorder_.WaitForCount(1));
    Flush();
  }

  // Runs everything queued on the wrapper's runner so far.
  void Flush() {
    libusb_context* context = wrapper_->context();
    // The closure calls libusb_interrupt_event_handler, which makes a thread blocked in libusb
    // event handling on this context return.
    ASSERT_TRUE(camerad_testing::DrainRunner(
        wrapper_->task_runner(), [context] { libusb_interrupt_event_handler(context); }));
  }

  // True once at least count captured lines contain fragment, waiting up to 15 seconds.
  bool WaitForLine(const std::string& fragment, size_t count = 1) {
    return log_.WaitForCount(fragment, count, 15s);
  }

  // Returns the index of the first captured line containing fragment. std::string::npos serves as
  // the not-found value because it is also a size_t.
  size_t IndexOf(const std::string& fragment) {
    auto texts = log_.Texts();
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].find(fragment) != std::string::npos) return i;
    }
    return std::string::npos;
  }

  LogCapture log_;
  Simulator sim_;
  base::test::TaskEnvironment tasks_;
  StatusRecorder recorder_{&log_};
  // Collects the answers to numbered requests; only the destruction test uses it.
  camerad_testing::Responses responses_;
  // Members are destroyed in reverse order, so wrapper_ goes first, while the recorder, simulator
  // and log capture it reports into still exist.
  std::unique_ptr<LibusbWrapper> wrapper_;
};

// Devices present before start-up are taken in by enumeration without any Connected report; only
// the DisconnectAll announcement is seen. The memory stick is identified but not managed.
TEST_F(LibusbWrapperTest, AnnouncesThenTakesPresentDevicesWithoutReportingThem) {
  sim_.Plug(DeviceModel::Camera("CAM-A"), 5);
  sim_.Plug(DeviceModel::Tap("TAP-B"), 6);
  sim_.Plug(DeviceModel::MemoryStick(), 7);
  Start();
  // A second drain makes sure any task queued by the enumeration has also run before the reports
  // are checked.
  Flush();

  EXPECT_EQ(recorder_.events(),
            (std::vector<Event>{{DeviceStatus::DisconnectAll, DeviceType::Unknown, 0}}));
  auto camera = wrapper_->FindDevice(5);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->type(), DeviceType::Ai_Camera);
  EXPECT_EQ(camera->serial_number(), "CAM-A");
  EXPECT_EQ(camera->vendor_id(), 0x2207);
  EXPECT_EQ(camera->product_id(), 0x16);
  EXPECT_EQ(camera->in_endpoint(), 0x81);
  EXPECT_EQ(camera->out_endpoint(), 0x01);
  ASSERT_NE(wrapper_->FindDevice(6), nullptr);
  EXPECT_EQ(wrapper_->FindDevice(6)->type(), DeviceType::Pelo_Tap);
  EXPECT_EQ(wrapper_->Devices().size(), 2u);
  // The stick is not in the managed table; the lookup itself logs the error checked below.
  EXPECT_EQ(wrapper_->FindDevice(7), nullptr);
  EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "did not find the camera by address 7"));

  // The libusb version is logged exactly once per wrapper.
  EXPECT_EQ(log_.CountContaining("libusb backend version: 1.0."), 1u);
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "--->PeloVID: 0x2207, PID: 0x16"));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "    |---> Pelo Camera Match!"));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "    |---> Pelo Tap Match!"));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "--->SanDiskVID: 0x781, PID: 0x5567"));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "0x2207 0x16  bus_address:5"));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "Found endpoint in:81 / out: 1"));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO,
                            "Mount New Device Event: Dev SN:CAM-A, PID: 0x16, VID: 0x2207, "
                            "Bus Address: 0x5"));
  EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "Observer status return code 0"));
  // Identification closes its handle; only the managed handle stays open.
  EXPECT_TRUE(
      sim_.Find(5)->WaitUntil([](const camera_sim::SimDevice& d) { return d.OpenHandles() == 1; }));
  EXPECT_TRUE(
      sim_.Find(7)->WaitUntil([](const camera_sim::SimDevice& d) { return d.OpenHandles() == 0; }));
  // Setup clears the halt on each of the camera's two endpoints exactly once: 0x81 for IN and 0x01
  // for OUT.
  EXPECT_EQ(sim_.Find(5)->ClearHaltCount(0x81), 1);
  EXPECT_EQ(sim_.Find(5)->ClearHaltCount(0x01), 1);
}

TEST_F(LibusbWrapperTest, ArrivalsAndDeparturesAreReported) {
  Start();
  // Plugged without an address, so the simulator chooses one; every check below reads it back
  // through camera->address().
  auto camera = sim_.Plug(DeviceModel::Camera("CAM-LATE"));
  // Two reports: the announcement at index 0 and this arrival at index 1.
  ASSERT_TRUE(recorder_.WaitForCount(2));
  EXPECT_EQ(recorder_.events()[1],
            (Event{DeviceStatus::Connected, DeviceType::Ai_Camera, camera->address()}));
  ASSERT_NE(wrapper_->FindDevice(camera->address()), nullptr);
  EXPECT_TRUE(
      camera->WaitUntil([](const camera_sim::SimDevice& d) { return d.OpenHandles() == 1; }));
  // The camera logs type = 1 on arrival; an unmanaged stick logs type = 0 in the next test.
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "OnUsbHotPlugEvent arrived. type = 1"));

  auto tap = sim_.Plug(DeviceModel::Tap());
  ASSERT_TRUE(recorder_.WaitForCount(3));
  EXPECT_EQ(recorder_.events()[2],
            (Event{DeviceStatus::Connected, DeviceType::Pelo_Tap, tap->address()}));

  ASSERT_TRUE(sim_.Unplug(camera->address()));
  ASSERT_TRUE(recorder_.WaitForCount(4));
  EXPECT_EQ(recorder_.events()[3],
            (Event{DeviceStatus::Disconnected, DeviceType::Ai_Camera, camera->address()}));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "OnUsbHotPlugEvent left. type = 0"));
  // 64 bytes fit the fixed text plus at most two hex digits of a uint8_t address.
  char line[64];
  std::snprintf(line, sizeof(line), "UnMount Device Event: bus address: 0x%x type: 1",
                camera->address());
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, line));
  EXPECT_EQ(wrapper_->FindDevice(camera->address()), nullptr);
  // Only the tap remains after the camera leaves.
  ASSERT_EQ(wrapper_->Devices().size(), 1u);
  EXPECT_EQ(wrapper_->Devices()[0]->address(), tap->address());
  // The departed camera's handle is closed once its deletion has run on its runner.
  EXPECT_TRUE(
      camera->WaitUntil([](const camera_sim::SimDevice& d) { return d.OpenHandles() == 0; }));
}

// An unmanaged device gives no Connected report on arrival, but its departure is reported as
// Disconnected with type Unknown.
TEST_F(LibusbWrapperTest, UnmanagedDeviceLeavingIsReportedAsUnknown) {
  Start();
  auto stick = sim_.Plug(DeviceModel::MemoryStick());
  // With no report to wait for, the arrival log line shows the plug was handled; unplugging
  // earlier would race the arrival.
  ASSERT_TRUE(WaitForLine("OnUsbHotPlugEvent arrived. type = 0"));
  ASSERT_TRUE(sim_.Unplug(stick->address()));
  ASSERT_TRUE(recorder_.WaitForCount(2));
  EXPECT_EQ(recorder_.events()[1],
            (Event{DeviceStatus::Disconnected, DeviceType::Unknown, stick->address()}));
  std::string missing = "did not find the camera by address " + std::to_string(stick->address());
  size_t missing_at = IndexOf(missing);
  ASSERT_NE(missing_at, std::string::npos);
  // The failed lookup was logged before the Disconnected report was made.
  EXPECT_LT(missing_at, recorder_.lines_at(1));
  // Exactly two reports: the stick's arrival added none.
  EXPECT_EQ(recorder_.events().size(), 2u);
  EXPECT_TRUE(
      stick->WaitUntil([](const camera_sim::SimDevice& d) { return d.OpenHandles() == 0; }));
}

struct RejectCase {
  const char* name;
  DeviceModel model;
  std::vector<std::string> lines;  // {address} is replaced by the device's address
  // How many USB resets the simulated device must have seen by the end.
  int resets;
};

class RejectedDeviceTest : public LibusbWrapperTest,
                           public testing::WithParamInterface<RejectCase> {};

// Each parameter plugs a device that must be refused. Every listed line must appear, though not
// necessarily in order, and the device must end up unmanaged with no open handle.
TEST_P(RejectedDeviceTest, IsLeftUnmanagedWithItsHandleClosed) {
  Start();
  auto device = sim_.Plug(GetParam().model);
  std::string address = std::to_string(device->address());
  for (std::string line : GetParam().lines) {
    auto at = line.find("{address}");
    // Replaces only the first "{address}"; 9 is the length of that placeholder.
    if (at != std::string::npos) line.replace(at, 9, address);
    EXPECT_TRUE(WaitForLine(line)) << line;
  }
  // A later camera is reported, so every task for the rejected one has run.
  auto camera = sim_.Plug(DeviceModel::Camera());
  // The announcement plus this camera's arrival: the rejected device added no report of its own.
  ASSERT_TRUE(recorder_.WaitForCount(2));
  EXPECT_EQ(recorder_.events()[1].address, camera->address());
  EXPECT_EQ(wrapper_->FindDevice(device->address()), nullptr);
  EXPECT_EQ(wrapper_->Devices().size(), 1u);
  EXPECT_TRUE(
      device->WaitUntil([](const camera_sim::SimDevice& d) { return d.OpenHandles() == 0; }));
  // ClearHaltFails expects one reset, since both endpoint clears fail before the device is given
  // up; the other cases expect none.
  EXPECT_EQ(device->ResetCount(), GetParam().resets);
}

// Test names come from RejectCase::name, for example
// Devices/RejectedDeviceTest.IsLeftUnmanagedWithItsHandleClosed/NoInEndpoint.
INSTANTIATE_TEST_SUITE_P(
    Devices, RejectedDeviceTest,
    testing::Values(
        RejectCase{"UnknownProduct",
                   DeviceModel::UnknownProduct(),
                   {"--->PeloVID: 0x2207, PID: 0x18", "OnUsbHotPlugEvent arrived. type = 0"},
                   0},
        RejectCase{"OtherInterfaceName",
                   DeviceModel::OtherInterfaceName(),
                   {"Found endpoint in:0 / out: 0", "Fail to parse device in/out endpoint address!",
                    "Device address: {address} parse descriptor; invalid descriptor "
                    "initialization failed"},
                   0},
        RejectCase{"NoInEndpoint",
                   DeviceModel::NoInEndpoint(),
                   {"Found endpoint in:0 / out: 1", "Fail to parse device in/out endpoint address!",
                    "Device address: {address} parse descriptor; invalid descriptor "
                    "initialization failed"},
                   0},
        RejectCase{"ClearHaltFails",
                   DeviceModel::ClearHaltFails(),
                   {"Clear USB Bulk IN endpoint halt 81, Failed!",
                    "Clear USB Bulk OUT endpoint halt 1, Failed!", "On USB reset device",
                    "Camera reset invoked successful.",
                    "Device address: {address} parse descriptor; invalid descriptor "
                    "initialization failed"},
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// An arrival posted for an address already in the table leaves the existing entry, the report list
// and the handle count unchanged.
TEST_F(LibusbWrapperTest, ArrivalForAManagedAddressChangesNothing) {
  sim_.Plug(DeviceModel::Camera("FIRST"), 9);
  Start();
  Flush();
  auto managed = wrapper_->FindDevice(9);
  ASSERT_NE(managed, nullptr);
  // Posts an arrival for the managed camera's own libusb device, as a repeated hot-plug event
  // would.
  wrapper_->PostAttachForTesting(managed->device(), DeviceType::Ai_Camera, true);
  ASSERT_TRUE(WaitForLine("device is alread in managed device list"));
  // The same pointer shows the entry was not replaced by a second device object.
  EXPECT_EQ(wrapper_->FindDevice(9), managed);
  EXPECT_EQ(wrapper_->Devices().size(), 1u);
  EXPECT_EQ(recorder_.events().size(), 1u);
  EXPECT_TRUE(
      sim_.Find(9)->WaitUntil([](const camera_sim::SimDevice& d) { return d.OpenHandles() == 1; }));
}

// Callbacks installed on the wrapper are reached through the device's forwarders. Log exports
// additionally clear the wrapper's export address only when it names the forwarding device.
TEST_F(LibusbWrapperTest, ForwardersReachTheWrapperCallbacks) {
  sim_.Plug(DeviceModel::Camera(), 11);
  Start();
  Flush();
  auto camera = wrapper_->FindDevice(11);
  ASSERT_NE(camera, nullptr);

  // Callbacks set after the attach still reach the device, which forwards with its address.
  std::vector<std::string> seen;
  wrapper_->SetTemperatureCallback(TemperatureCallback([&](int t, uint8_t a) {
    seen.push_back("temperature " + std::to_string(t) + "@" + std::to_string(a));
  }));
  wrapper_->SetDeviceReportCallback(DeviceReportCallback([&](const std::string& p, uint8_t a) {
    seen.push_back("report " + p + "@" + std::to_string(a));
  }));
  wrapper_->SetUpdateStatusCallback(UpdateStatusCallback([&](int s, uint8_t a, double p) {
    seen.push_back("update " + std::to_string(s) + "@" + std::to_string(a) + " " +
                   std::to_string(p));
  }));
  wrapper_->SetLogExportedCallback(LogExportedCallback([&](const std::string& p, uint8_t a) {
    seen.push_back("log " + p + "@" + std::to_string(a));
  }));
  // Runs the device's forwarders directly, as the device would when the camera sends these
  // reports.
  camera->temperature_callback_.Run(45, 11);
  camera->report_callback_.Run("xy", 11);
  camera->update_status_callback_.Run(4, 11, 0.5);

  // Address 12 names no camera here; an export announced by 11 must not clear it.
  wrapper_->set_log_export_address(12);  // another camera's export is left alone
  camera->log_exported_callback_.Run("/tmp/a.log", 11);
  EXPECT_EQ(wrapper_->log_export_address(), 12);
  wrapper_->set_log_export_address(11);
  camera->log_exported_callback_.Run("/tmp/b.log", 11);
  // -1 is the value that means no export is running.
  EXPECT_EQ(wrapper_->log_export_address(), -1);
  // std::to_string(0.5) yields "0.500000", hence the six decimals.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"temperature 45@11", "report xy@11", "update 4@11 0.500000",
                                      "log /tmp/a.log@11", "log /tmp/b.log@11"}));

  // An export running on a camera that leaves is forgotten.
  wrapper_->set_log_export_address(11);
  // Drops the test's reference so nothing here keeps the departing device alive.
  camera.reset();
  ASSERT_TRUE(sim_.Unplug(11));
  ASSERT_TRUE(recorder_.WaitForCount(2));
  // The departure of camera 11 cleared the export address set for it just before.
  EXPECT_EQ(wrapper_->log_export_address(), -1);
}

// Thirty plug and unplug cycles, alternating camera and tap, must yield each report once and in
// order, while another thread reads the table.
TEST_F(LibusbWrapperTest, RepeatedPlugAndUnplugReportsEachChangeOnce) {
  Start();
  // Readers on another thread, as D-Bus handlers are, while the table changes.
  std::atomic<bool> reading{true};
  // Iterates Devices() continuously while the wrapper's runner adds and removes entries; any entry
  // it sees must have a non-zero address.
  std::thread reader([&] {
    while (reading) {
      for (const auto& device : wrapper_->Devices()) EXPECT_NE(device->address(), 0);
    }
  });
  constexpr int kCycles = 30;
  std::vector<Event> expected = {{DeviceStatus::DisconnectAll, DeviceType::Unknown, 0}};
  for (int i = 0; i < kCycles; ++i) {
    // Even cycles plug a camera and odd cycles a tap, giving 30 × 2 reports plus the announcement,
    // 61 in all.
    DeviceModel model = i % 2 ? DeviceModel::Tap() : DeviceModel::Camera();
    DeviceType type = i % 2 ? DeviceType::Pelo_Tap : DeviceType::Ai_Camera;
    auto device = sim_.Plug(model);
    expected.push_back({DeviceStatus::Connected, type, device->address()});
    // Waiting after every plug and unplug keeps the expected sequence exact; no two changes
    // overlap.
    ASSERT_TRUE(recorder_.WaitForCount(expected.size()));
    ASSERT_TRUE(sim_.Unplug(device->address()));
    expected.push_back({DeviceStatus::Disconnected, type, device->address()});
    ASSERT_TRUE(recorder_.WaitForCount(expected.size()));
  }
  // Stops the reader before join, or join would never return.
  reading = false;
  reader.join();
  EXPECT_EQ(recorder_.events(), expected);
  EXPECT_TRUE(wrapper_->Devices().empty());
}

// Five rounds, each building a wrapper, plugging a camera and a tap, and destroying the wrapper at
// once, possibly with arrivals still queued. No simulated device may keep a handle open
// afterwards.
TEST_F(LibusbWrapperTest, DestructionWhileDevicesComeAndGoLeavesNothingBehind) {
  std::vector<std::shared_ptr<camera_sim::SimDevice>> devices;
  for (int round = 0; round < 5; ++round) {
    // wrapper_ is already empty here, because the previous round reset it.
    wrapper_ = std::make_unique<LibusbWrapper>(recorder_.Callback());
    ASSERT_TRUE(wrapper_->RegisterHotplug(recorder_.Callback()));
    devices.push_back(sim_.Plug(DeviceModel::Camera()));
    devices.push_back(sim_.Plug(DeviceModel::Tap()));
    // Odd rounds unplug this round's camera, the second-to-last device added, before the wrapper
    // goes.
    if (round % 2) sim_.Unplug(devices[devices.size() - 2]->address());
    wrapper_.reset();  // possibly with arrivals still queued
    // umockdev notices a closed descriptor a moment after the close.
    for (const auto& device : devices) {
      // Checks every device from every round, unplugged ones included.
      EXPECT_TRUE(
          device->WaitUntil([](const camera_sim::SimDevice& d) { return d.OpenHandles() == 0; }));
    }
    // Removes whatever is still plugged, so the next wrapper starts with none present.
    for (const auto& device : sim_.Devices()) sim_.Unplug(device->address());
  }
}

// Destruction with reads outstanding and requests waiting: the reads are cancelled and their
// callbacks run before any handle closes or the context goes, and every request ends once.
TEST_F(LibusbWrapperTest, DestructionEndsOutstandingReadsAndWaitingRequests) {
  // Silent cameras never answer, so the bulk IN reads and the requests stay outstanding until the
  // wrapper is destroyed.
  std::vector<std::shared_ptr<camera_sim::SimDevice>> cameras = {
      sim_.Plug(DeviceModel::Camera("A"), 5), sim_.Plug(DeviceModel::Camera("B"), 6)};
  for (auto& camera : cameras) camera->camera().SetAnswerMode(camera_sim::AnswerMode::kSilent);
  Start();
  int index = 0;
  for (auto& camera : cameras) {
    // One pending IN transfer shows the wrapper is managing this camera and has its read in
    // flight.
    ASSERT_TRUE(camera->WaitUntil(
        [](const camera_sim::SimDevice& d) { return d.PendingInTransfers() == 1; }));
    auto device = wrapper_->FindDevice(camera->address());
    ASSERT_NE(device, nullptr);
    // Two requests per camera, four in all; index numbers them for the Responses slots.
    for (int i = 0; i < 2; ++i) {
      pelo_usb::pb::UsbEventPacket query;
      query.mutable_user_control()->mutable_request_action()->set_action(20);
      // A positive return shows the request was accepted and is now waiting for an answer.
      ASSERT_GT(device->Request(query, responses_.Callback(index++)), 0);
    }
  }
  wrapper_.reset();
  // Every callback ran exactly once, each with an empty payload, before the destructor returned.
  EXPECT_EQ(responses_.TotalCalls(), index);
  for (int i = 0; i < index; ++i) {
    EXPECT_EQ(responses_.Get(i).calls, 1) << i;
    EXPECT_TRUE(responses_.Get(i).payload.empty()) << i;
  }
  // The process-wide transfer map holds no entry once the wrapper is gone.
  EXPECT_EQ(UsbTransferMap::Get().size(), 0u);
  for (auto& camera : cameras) {
    // Each read ended as discarded by the host, not by the handle closing under it.
    int discarded = 0;
    for (const auto& t : camera->Transfers()) {
      // Counts only completed bulk IN transfers whose status is -ENOENT.
      if (t.kind == camera_sim::TransferKind::kBulkIn && t.completed && t.status == -ENOENT) {
        ++discarded;
      }
    }
    EXPECT_EQ(discarded, 1);
    EXPECT_EQ(camera->PendingInTransfers(), 0);
    EXPECT_TRUE(
        camera->WaitUntil([](const camera_sim::SimDevice& d) { return d.OpenHandles() == 0; }));
  }
}

// A failing event loop waits before it tries again, and says so once.
TEST_F(LibusbWrapperTest, PersistentEventHandlingFailureBacksOffAndIsLoggedOnce) {
  Start();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> calls;
  // Every call of the replacement handler fails with LIBUSB_ERROR_IO and records when it ran.
  wrapper_->SetEventHandlerForTesting(LibusbWrapper::EventHandler([&](libusb_context*, timeval*) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
    return static_cast<int>(LIBUSB_ERROR_IO);
  }));
  // Wakes the event loop so it returns and its next call goes to the replacement handler.
  libusb_interrupt_event_handler(wrapper_->context());
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Four calls are the first failure and three retries.
    ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return calls.size() >= 4; }));
    // Three retries, each after the back-off.
    EXPECT_GE(calls[3] - calls[0], 3 * LibusbWrapper::kEventRetryDelay.ToChrono());
  }
  // Four failures produce a single error line.
  EXPECT_EQ(log_.Count(LOGGING_ERROR, "USB event handling failed (error: LIBUSB_ERROR_IO)"), 1u);

  // Once it works again, hot-plug is served as before.
  wrapper_->SetEventHandlerForTesting(LibusbWrapper::EventHandler());
  auto camera = sim_.Plug(DeviceModel::Camera());
  ASSERT_TRUE(recorder_.WaitForCount(2));
  EXPECT_EQ(recorder_.events()[1].address, camera->address());
}

// The owner stops the reports before it takes anything they use apart: no callback of its runs
// afterwards, whether a device forwards something or a device leaves.
TEST_F(LibusbWrapperTest, NoReportRunsOnceReportingHasStopped) {
  // After StopReporting, neither forwarded reports nor a later callback set on the wrapper nor a
  // departure reach the owner.
  sim_.Plug(DeviceModel::Camera(), 12);
  Start();
  Flush();
  auto camera = wrapper_->FindDevice(12);
  ASSERT_NE(camera, nullptr);
  std::atomic<int> reports{0};
  wrapper_->SetTemperatureCallback(TemperatureCallback([&](int, uint8_t) { reports++; }));
  wrapper_->SetDeviceReportCallback(
      DeviceReportCallback([&](const std::string&, uint8_t) { reports++; }));
  wrapper_->SetUpdateStatusCallback(UpdateStatusCallback([&](int, uint8_t, double) { reports++; }));
  wrapper_->SetLogExportedCallback(
      LogExportedCallback([&](const std::string&, uint8_t) { reports++; }));
  camera->temperature_callback_.Run(40, 12);
  // One report before stopping shows the callbacks were wired.
  EXPECT_EQ(reports, 1);

  wrapper_->StopReporting();
  camera->temperature_callback_.Run(41, 12);
  camera->report_callback_.Run("x", 12);
  camera->update_status_callback_.Run(4, 12, 0.5);
  camera->log_exported_callback_.Run("/tmp/x", 12);
  // Setting a callback afterwards changes nothing either.
  wrapper_->SetTemperatureCallback(TemperatureCallback([&](int, uint8_t) { reports++; }));
  camera->temperature_callback_.Run(42, 12);
  // Still one: nothing run after StopReporting was counted.
  EXPECT_EQ(reports, 1);
  camera.reset();
  // The wrapper is destroyed without waiting, so the departure may or may not have been handled;
  // in either case it must not be reported.
  ASSERT_TRUE(sim_.Unplug(12));
  wrapper_.reset();
  EXPECT_EQ(recorder_.events().size(), 1u);  // the start-up announcement only
}

}  // namespace
