// The packet link of a camera through the real libusb against emulated cameras: framing of
// writes, requests matched to responses, time-outs on a clock the test moves, unsolicited packets
// routed to the reports, and a read loop that survives broken headers, stalls and garbage.
#include <arpa/inet.h>
#include <base/logging.h>
#include <base/logging_testing.h>
#include <base/test/task_environment.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "camera_sim.h"
#include "libusb_wrapper.h"
#include "usb_test_support.h"
#include "usb_transfer_map.h"

namespace {

using camera_sim::AnswerMode;
using camera_sim::DeviceModel;
using camera_sim::SimDevice;
using camera_sim::Simulator;
using camera_sim::TransferKind;
using camerad_testing::ManualClock;
using camerad_testing::Responses;
using logging::LOGGING_ERROR;
using logging::LOGGING_INFO;
using logging::testing::LogCapture;
using pelo_usb::pb::UsbEventPacket;
using namespace std::chrono_literals;

// The link frames each packet with a four-byte length in network byte order. For example,
// Header(2) gives the bytes 00 00 00 02, and that is what the read loop parses as a header.
std::string Header(uint32_t length) {
  uint32_t network = htonl(length);
  return std::string(reinterpret_cast<const char*>(&network), 4);
}

// The simulated camera answers such a packet with respond_info carrying the same action, which the
// tests use to match replies to requests.
UsbEventPacket Query(int action) {
  UsbEventPacket packet;
  packet.mutable_user_control()->mutable_request_action()->set_action(action);
  return packet;
}

// What the wrapper's report and temperature callbacks received.
class Reports {
 public:
  // Both callbacks run on the wrapper's threads. Each append therefore holds mutex_ and notifies
  // changed_ to wake any waiting test. Entries are (payload or temperature, device address).
  void Attach(LibusbWrapper* wrapper) {
    wrapper->SetDeviceReportCallback(DeviceReportCallback([this](const std::string& p, uint8_t a) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.emplace_back(p, a);
      changed_.notify_all();
    }));
    wrapper->SetTemperatureCallback(TemperatureCallback([this](int t, uint8_t a) {
      std::lock_guard<std::mutex> lock(mutex_);
      temperatures_.emplace_back(t, a);
      changed_.notify_all();
    }));
  }

  // Counts every report since Attach, not only new ones. Returns false if fewer than count have
  // arrived within the timeout.
  bool WaitForReports(size_t count, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
  }

  // Rescans the whole list on each wake-up and keeps the last index whose payload matches. Returns
  // npos on timeout. Markers differ from one another, so a marker matches at most one entry.
  size_t WaitForPayload(const std::string& payload, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t found = std::string::npos;
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = 0; i < reports_.size(); ++i) {
        if (reports_[i].first == payload) found = i;
      }
      return found != std::string::npos;
    });
    return found;
  }

  // Returns a copy made under the lock, so callers can index it while the callbacks keep
  // appending.
  std::vector<std::pair<std::string, uint8_t>> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<std::pair<int, uint8_t>> temperatures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return temperatures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, uint8_t>> reports_;
  std::vector<std::pair<int, uint8_t>> temperatures_;
};

class PacketLinkTest : public testing::Test {
 protected:
  // The emulated cameras exist only inside the umockdev environment. Without it, every test here
  // would fail at plugging.
  void SetUp() override {
    ASSERT_TRUE(Simulator::InMockEnvironment()) << "run under umockdev-wrapper";
  }

  // The wrapper is destroyed first, so its outstanding reads have completed and left the map
  // before the map is checked.
  void TearDown() override {
    wrapper_.reset();
    // Every read the link submitted was taken out of the map by its callback.
    EXPECT_EQ(UsbTransferMap::Get().size(), 0u);
  }

  // Plugs a camera before the wrapper starts, so the enumeration takes it; returns the managed
  // device with its read loop running.
  std::shared_ptr<PeloUsbDevice> StartWithCamera(uint8_t address = 5) {
    sim_camera_ = sim_.Plug(DeviceModel::Camera(), address);
    wrapper_ = std::make_unique<LibusbWrapper>(DeviceStatusCallback());
    // Registration is expected to enumerate the camera already plugged, making it managed without
    // a hotplug event.
    EXPECT_TRUE(wrapper_->RegisterHotplug(DeviceStatusCallback()));
    reports_.Attach(wrapper_.get());
    libusb_context* context = wrapper_->context();
    // Waits for the wrapper's task runner to go idle. The lambda interrupts libusb event handling
    // so that the drain can complete.
    EXPECT_TRUE(camerad_testing::DrainRunner(
        wrapper_->task_runner(), [context] { libusb_interrupt_event_handler(context); }));
    auto device = wrapper_->FindDevice(address);
    EXPECT_NE(device, nullptr);
    // The header read is outstanding once the worker has run.
    EXPECT_TRUE(
        sim_camera_->WaitUntil([](const SimDevice& d) { return d.PendingInTransfers() == 1; }));
    return device;
  }

  // Lengths of the OUT transfers the camera took, from the index-th on.
  std::vector<int> OutLengths(size_t from = 0) {
    std::vector<int> lengths;
    auto transfers = sim_camera_->Transfers();
    size_t seen = 0;
    for (const auto& t : transfers) {
      if (t.kind != TransferKind::kBulkOut) continue;
      if (seen++ >= from) lengths.push_back(static_cast<int>(t.data.size()));
    }
    return lengths;
  }

  size_t OutCount() { return OutLengths().size(); }

  // An event (each one different) the test sends last: once it is reported, everything sent
  // before was handled. Returns its index among the reports, npos when it never came.
  size_t SendMarkerAndWait() {
    // Event 4 with value_2 set to a fresh counter gives each marker a different payload. Reports
    // are handled in arrival order, so once a marker is seen, every packet sent before it has been
    // handled.
    UsbEventPacket marker = camera_sim::CameraBehaviour::EventPacket(4);
    marker.set_value_2(++markers_);
    sim_camera_->SendPacket(marker);
    return reports_.WaitForPayload(marker.SerializeAsString());
  }

  // Members are destroyed in reverse order, so wrapper_ goes first and the callback holders
  // declared before it are still alive when its last requests end.
  LogCapture log_;
  Simulator sim_;
  base::test::TaskEnvironment tasks_;
  // Outlive the wrapper: requests still waiting at the end are ended when it goes.
  Reports reports_;
  Responses responses_;
  ManualClock clock_;
  int markers_ = 0;
  std::shared_ptr<SimDevice> sim_camera_;
  std::unique_ptr<LibusbWrapper> wrapper_;
};

// The sizes are split into pieces of at most 512 bytes after a 4-byte header: 1300 = 512 + 512 +
// 276, 512 fits in one piece, and 513 = 512 + 1. An empty payload is refused with -1, and no
// transfer is made.
TEST_F(PacketLinkTest, PayloadLeavesAsHeaderThenPiecesOfAtMost512Bytes) {
  auto device = StartWithCamera();
  struct Case {
    size_t size;
    std::vector<int> transfers;
  };
  for (const Case& c : std::vector<Case>{
           {1300, {4, 512, 512, 276}}, {512, {4, 512}}, {513, {4, 512, 1}}, {1, {4, 1}}}) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, '\0');
    // The i * 7 pattern, truncated to char, makes misordered or dropped pieces show up in the
    // comparison.
    for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>(i * 7);
    // Counts taken before the write, so OutLengths(before) and the wait below see only this case's
    // transfers.
    size_t before = OutCount();
    size_t payloads = sim_camera_->ReceivedPayloads().size();
    EXPECT_EQ(device->WritePacket(payload), static_cast<int>(c.size));
    EXPECT_EQ(OutLengths(before), c.transfers);
    // Waits until the camera has reassembled one more complete payload from the pieces.
    ASSERT_TRUE(sim_camera_->WaitForPackets(payloads + 1));
    EXPECT_EQ(sim_camera_->ReceivedPayloads().back(), payload);
  }
  size_t before = OutCount();
  EXPECT_EQ(device->WritePacket(""), -1);
  EXPECT_EQ(OutCount(), before);
}

// fault is applied before the write. expected is the WritePacket result, and lines must each
// appear in the error log. in_halt_cleared says whether IN endpoint 0x81 had its halt cleared a
// second time after the one at open.
struct WriteFailure {
  const char* name;
  std::function<void(SimDevice&)> fault;
  int expected;
  std::vector<std::string> lines;
  bool in_halt_cleared;
};

class PacketLinkWriteFailureTest : public PacketLinkTest,
                                   public testing::WithParamInterface<WriteFailure> {};

TEST_P(PacketLinkWriteFailureTest, IsReportedAndTheNextPacketGoesThrough) {
  auto device = StartWithCamera();
  const WriteFailure& c = GetParam();
  c.fault(*sim_camera_);
  // 1300 bytes leave as four OUT transfers (4, 512, 512, 276), so each fault can target the header
  // or any piece by its position.
  EXPECT_EQ(device->WritePacket(std::string(1300, 'x')), c.expected);
  for (const std::string& line : c.lines) EXPECT_TRUE(log_.Contains(LOGGING_ERROR, line)) << line;
  EXPECT_EQ(sim_camera_->ClearHaltCount(0x81), c.in_halt_cleared ? 2 : 1);  // 1: at open
  // No part of a failed packet may reach the camera as a complete payload.
  EXPECT_TRUE(sim_camera_->ReceivedPayloads().empty());
  if (c.expected == LIBUSB_ERROR_PIPE) return;  // the OUT endpoint stays halted
  // A second packet proves that one failed write does not break the link.
  std::string next = Query(20).SerializeAsString();
  EXPECT_EQ(device->WritePacket(next), static_cast<int>(next.size()));
  ASSERT_TRUE(sim_camera_->WaitForPackets(1));
  EXPECT_EQ(sim_camera_->ReceivedPayloads()[0], next);
}

// Each case's name is used as the name of its instantiated test.
INSTANTIATE_TEST_SUITE_P(
    Faults, PacketLinkWriteFailureTest,
    testing::Values(WriteFailure{"TimeOutOnTheThirdChunk",
                                 // the header, two pieces of 512, then the third piece
                                 [](SimDevice& d) { d.TimeOutOutTransfer(4); },
                                 LIBUSB_ERROR_TIMEOUT,
                                 {"USB raw write timeout actual_sent_size 0",
                                  "write data packet error: rtn:-7"},
                                 false},
                    WriteFailure{"ShortHeader",
                                 [](SimDevice& d) { d.ShortenOutTransfer(1, 2); },
                                 0,
                                 {"write header packet error: rtn:0"},
                                 false},
                    WriteFailure{"ShortSecondChunk",
                                 [](SimDevice& d) { d.ShortenOutTransfer(3, 100); },
                                 0,
                                 {"write data packet error: rtn:0"},
                                 false},
                    WriteFailure{"StalledOutEndpoint",
                                 [](SimDevice& d) { d.Stall(0x01); },
                                 LIBUSB_ERROR_PIPE,
                                 {"write header packet error: rtn:-9"},
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// After the unplug, the header write is the first to fail. Both the raw write and the header step
// log their error, and the LIBUSB_ERROR_NO_DEVICE code is returned to the caller.
TEST_F(PacketLinkTest, WritingToADeviceThatLeftFailsWithItsError) {
  auto device = StartWithCamera();
  ASSERT_TRUE(sim_.Unplug(5));
  EXPECT_EQ(device->WritePacket("abc"), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "USB raw write Error (error: LIBUSB_ERROR_NO_DEVICE)"));
  EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "write header packet error: rtn:-4"));
}

// By the table: event 3 is reported and event 0 is not. Temperature 45 goes to the temperature
// callback with address 5, and 0 is dropped. A user-control packet no one waits for is not
// reported. Error 1004 turns Verifying or Succeeded into OtaMd5CheckFailed but leaves InProgress
// alone, and error 1003 changes nothing.
TEST_F(PacketLinkTest, UnsolicitedPacketsReachTheirReports) {
  auto device = StartWithCamera();
  struct Case {
    const char* name;
    UsbEventPacket packet;
    int status_before;
    size_t reports;
    std::vector<std::pair<int, uint8_t>> temperatures;
    int status_after;
  };
  // The error packet also carries respond_info, so the cases check that the error code, not the
  // answer part, decides the routing.
  auto with_error = [](int code) {
    UsbEventPacket p;
    p.mutable_error()->set_code(code);
    p.mutable_user_control()->mutable_respond_info()->set_action(20);
    return p;
  };
  using camera_sim::CameraBehaviour;
  // SetOtaStatus and ota_status take and return int, so the statuses are compared as ints.
  const int kNone = static_cast<int>(UpdateStatus::None);
  const int kInProgress = static_cast<int>(UpdateStatus::InProgress);
  const int kVerifying = static_cast<int>(UpdateStatus::Verifying);
  const int kSucceeded = static_cast<int>(UpdateStatus::Succeeded);
  const int kMd5Failed = static_cast<int>(UpdateStatus::OtaMd5CheckFailed);
  std::vector<Case> cases = {
      {"event 3", CameraBehaviour::EventPacket(3), kNone, 1, {}, kNone},
      {"event 0", CameraBehaviour::EventPacket(0), kNone, 0, {}, kNone},
      {"temperature 45", CameraBehaviour::TemperaturePacket(45), kNone, 0, {{45, 5}}, kNone},
      {"temperature 0", CameraBehaviour::TemperaturePacket(0), kNone, 0, {}, kNone},
      {"user control", Query(20), kNone, 0, {}, kNone},
      {"error 1004 while verifying", with_error(1004), kVerifying, 0, {}, kMd5Failed},
      {"error 1004 after success", with_error(1004), kSucceeded, 0, {}, kMd5Failed},
      {"error 1004 while sending", with_error(1004), kInProgress, 0, {}, kInProgress},
      {"error 1003 while verifying", with_error(1003), kVerifying, 0, {}, kVerifying},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // While firmware is sent, only a request waiting for its answer keeps the reads going.
    if (c.status_before == kInProgress) {
      // A silent camera never answers, so this request stays waiting for the rest of the test and
      // keeps the reads going.
      sim_camera_->camera().SetAnswerMode(AnswerMode::kSilent);
      ASSERT_GT(device->Request(Query(22), responses_.Callback(0)), 0);
    }
    device->SetOtaStatus(c.status_before);
    // Baselines taken before sending, so only what this case added is compared below.
    size_t reports_before = reports_.reports().size();
    size_t temperatures_before = reports_.temperatures().size();
    sim_camera_->SendPacket(c.packet);
    size_t marker = SendMarkerAndWait();
    ASSERT_NE(marker, std::string::npos);
    auto reports = reports_.reports();
    // The marker comes right after the case's packet, so the difference counts the reports the
    // packet made. For event 3, the packet is at reports_before and the marker at reports_before +
    // 1, giving a difference of 1.
    ASSERT_EQ(marker - reports_before, c.reports);
    if (c.reports) {
      EXPECT_EQ(reports[reports_before].first, c.packet.SerializeAsString());
      EXPECT_EQ(reports[reports_before].second, 5);
    }
    auto temperatures = reports_.temperatures();
    using Temperatures = std::vector<std::pair<int, uint8_t>>;
    // The temperatures added by this case only, compared as (value, address) pairs.
    Temperatures seen(temperatures.begin() + temperatures_before, temperatures.end());
    EXPECT_EQ(seen, c.temperatures);
    EXPECT_EQ(device->ota_status(), c.status_after);
  }
  // None of the valid packets above may be taken for a broken one.
  EXPECT_EQ(log_.CountContaining("Event pump parse error"), 0u);
}

TEST_F(PacketLinkTest, AResponseEndsItsRequestOnceAndARepeatIsUnsolicited) {
  auto device = StartWithCamera();
  // work_mode 3 is set on the simulated camera. Its appearance in the reply shows the reply was
  // built by the camera for this request.
  sim_camera_->camera().UpdateSettings([](camera_sim::CameraSettings& s) { s.work_mode = 3; });
  ASSERT_GT(device->Request(Query(20), responses_.Callback(0)), 0);
  ASSERT_TRUE(responses_.WaitForCalls(1));
  UsbEventPacket reply;
  ASSERT_TRUE(reply.ParseFromString(responses_.Get(0).payload));
  ASSERT_EQ(sim_camera_->ReceivedPackets().size(), 1u);
  // The id is assigned by the device when it sends, so it is read back from what the camera
  // received.
  const uint64_t id = sim_camera_->ReceivedPackets()[0].id();
  EXPECT_EQ(reply.id(), id);
  EXPECT_EQ(reply.user_control().respond_info().action(), 20);
  EXPECT_EQ(reply.user_control().respond_info().work_mode(), 3);
  // The log text is matched exactly as the code spells it.
  EXPECT_TRUE(
      log_.Contains(LOGGING_INFO, "message id " + std::to_string(id) + " found and triggerd."));
  EXPECT_EQ(device->pending_requests(), 0u);

  // The same id again: nobody waits for it, so it is logged and routed like any other packet.
  UsbEventPacket repeat = camera_sim::CameraBehaviour::EventPacket(3);
  // The repeat carries the id of the request that has already ended.
  repeat.set_id(id);
  sim_camera_->SendPacket(repeat);
  ASSERT_TRUE(reports_.WaitForReports(1));
  EXPECT_EQ(reports_.reports()[0].first, repeat.SerializeAsString());
  EXPECT_TRUE(
      log_.Contains(LOGGING_ERROR, "Could not find a matched response " + std::to_string(id)));
  // The callback is not run a second time by the repeat.
  EXPECT_EQ(responses_.Get(0).calls, 1);
}

// The manual clock stands still, so all three requests would otherwise get the same id. They get
// kStart, kStart + 1 and kStart + 2 instead.
TEST_F(PacketLinkTest, RequestsInTheSameMicrosecondGetTheirOwnIdsAndAnswers) {
  auto device = StartWithCamera();
  device->set_clock_for_testing(&clock_);
  sim_camera_->camera().UpdateSettings([](camera_sim::CameraSettings& s) { s.hdr = 2; });
  // Different actions let each reply be matched to its request by action as well as by id.
  ASSERT_GT(device->Request(Query(20), responses_.Callback(0)), 0);
  ASSERT_GT(device->Request(Query(22), responses_.Callback(1)), 0);
  ASSERT_GT(device->Request(Query(21), responses_.Callback(2)), 0);
  ASSERT_TRUE(responses_.WaitForCalls(3));
  auto sent = sim_camera_->ReceivedPackets();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].id(), ManualClock::kStart);
  EXPECT_EQ(sent[1].id(), ManualClock::kStart + 1);
  EXPECT_EQ(sent[2].id(), ManualClock::kStart + 2);
  for (int i = 0; i < 3; ++i) {
    UsbEventPacket reply;
    ASSERT_TRUE(reply.ParseFromString(responses_.Get(i).payload));
    EXPECT_EQ(reply.id(), sent[i].id());
    EXPECT_EQ(reply.user_control().respond_info().action(),
              sent[i].user_control().request_action().action());
    EXPECT_EQ(responses_.Get(i).calls, 1);
  }
  EXPECT_EQ(log_.CountContaining("Could not find a matched response"), 0u);
}

TEST_F(PacketLinkTest, UnansweredRequestsEndEmptyAfterTheirTimeOut) {
  auto device = StartWithCamera();
  device->set_clock_for_testing(&clock_);
  sim_camera_->camera().SetAnswerMode(AnswerMode::kSilent);
  UsbEventPacket restore;
  restore.mutable_user_control()->mutable_request_action()->mutable_restore_firmware()->set_version(
      "v0.2.1");
  UsbEventPacket device_info;
  device_info.mutable_device_control()->set_command(1);
  ASSERT_GT(device->Request(Query(20), responses_.Callback(0)), 0);    // 5 s
  ASSERT_GT(device->Request(Query(34), responses_.Callback(1)), 0);    // check-pair result: 60 s
  ASSERT_GT(device->Request(restore, responses_.Callback(2)), 0);      // 60 s
  ASSERT_GT(device->Request(device_info, responses_.Callback(3)), 0);  // 5 s
  ASSERT_TRUE(sim_camera_->WaitForPackets(4));
  // Each request posted its sweep for the first microsecond past its time-out (their ids are
  // kStart, kStart + 1, ... as the clock stands still).
  EXPECT_EQ(clock_.Deadlines(),
            (std::vector<int64_t>{5'000'001, 60'000'002, 60'000'003, 5'000'004}));

  // Exactly 5 s is not past any time-out. The drain proves no sweep ran before the callback counts
  // are read.
  clock_.Advance(base::Seconds(5));  // not yet past
  ASSERT_TRUE(camerad_testing::DrainRunner(device->task_runner()));
  EXPECT_EQ(responses_.TotalCalls(), 0);
  // 10 µs more passes both 5 s deadlines but neither 60 s deadline.
  clock_.Advance(base::Microseconds(10));
  ASSERT_TRUE(responses_.WaitForCalls(2));
  // Draining lets any sweep still in flight finish before asserting that the 60 s requests have
  // not run.
  ASSERT_TRUE(camerad_testing::DrainRunner(device->task_runner()));
  EXPECT_EQ(responses_.Get(0).calls, 1);
  EXPECT_EQ(responses_.Get(3).calls, 1);
  EXPECT_EQ(responses_.Get(1).calls, 0);
  EXPECT_EQ(responses_.Get(2).calls, 0);

  // In total the clock now stands 60 s and 10 µs on, past both 60 s deadlines.
  clock_.Advance(base::Seconds(55));
  ASSERT_TRUE(responses_.WaitForCalls(4));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(responses_.Get(i).calls, 1) << i;
    // A timed-out request ends with an empty payload.
    EXPECT_TRUE(responses_.Get(i).payload.empty()) << i;
  }
  EXPECT_EQ(device->pending_requests(), 0u);
  // A late answer finds nobody waiting and goes the way of unsolicited packets.
  UsbEventPacket late = camera_sim::CameraBehaviour::EventPacket(2);
  // The id of the check-pair request, which has already timed out.
  late.set_id(sim_camera_->ReceivedPackets()[1].id());
  sim_camera_->SendPacket(late);
  ASSERT_TRUE(reports_.WaitForReports(1));
  // The late packet went to the reports, not to the callback, so the total stays 4.
  EXPECT_EQ(responses_.TotalCalls(), 4);
}

TEST_F(PacketLinkTest, GarbageAnswerIsSkippedAndTheRequestTimesOut) {
  auto device = StartWithCamera();
  device->set_clock_for_testing(&clock_);
  // Garbage answers cannot be parsed, so they are logged and skipped, and the request stays
  // waiting.
  sim_camera_->camera().SetAnswerMode(AnswerMode::kGarbage);
  ASSERT_GT(device->Request(Query(21), responses_.Callback(0)), 0);
  ASSERT_TRUE(log_.WaitFor("Event pump parse error, skip to next event", 15s));
  EXPECT_EQ(responses_.TotalCalls(), 0);
  // The test expects action 21 to time out within 6 s.
  clock_.Advance(base::Seconds(6));
  ASSERT_TRUE(responses_.WaitForCalls(1));
  EXPECT_TRUE(responses_.Get(0).payload.empty());
  // A reported marker shows the read loop went on after the garbage.
  ASSERT_NE(SendMarkerAndWait(), std::string::npos);
}

TEST_F(PacketLinkTest, ARequestThatCannotBeSentIsReleasedUnrun) {
  auto device = StartWithCamera();
  // With the OUT endpoint stalled, the write fails, so the request never becomes pending.
  sim_camera_->Stall(0x01);
  EXPECT_EQ(device->Request(Query(20), responses_.Callback(0)), LIBUSB_ERROR_PIPE);
  // The callback is released without running, and the error code is returned to the caller.
  EXPECT_TRUE(responses_.Get(0).released);
  EXPECT_EQ(responses_.Get(0).calls, 0);
  EXPECT_EQ(device->pending_requests(), 0u);
}

TEST_F(PacketLinkTest, UnpluggingEndsEveryWaitingRequestOnce) {
  auto device = StartWithCamera();
  sim_camera_->camera().SetAnswerMode(AnswerMode::kSilent);
  for (int i = 0; i < 3; ++i) ASSERT_GT(device->Request(Query(20 + i), responses_.Callback(i)), 0);
  ASSERT_TRUE(sim_camera_->WaitForPackets(3));
  device.reset();  // the wrapper's table holds the last reference
  ASSERT_TRUE(sim_.Unplug(5));
  // Unplugging ends each waiting request with an empty payload.
  ASSERT_TRUE(responses_.WaitForCalls(3));
  // The device is gone once its handle is closed; nothing ran twice meanwhile.
  ASSERT_TRUE(sim_camera_->WaitUntil([](const SimDevice& d) { return d.OpenHandles() == 0; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(responses_.Get(i).calls, 1) << i;
    EXPECT_TRUE(responses_.Get(i).payload.empty()) << i;
    EXPECT_TRUE(responses_.Get(i).released) << i;
  }
}

struct BrokenRead {
  const char* name;
  std::vector<std::string> transfers;  // IN transfers as the camera sends them
  std::string line;                    // logged once for them
};

class PacketLinkBrokenReadTest : public PacketLinkTest,
                                 public testing::WithParamInterface<BrokenRead> {};

// Each set of raw IN transfers must be rejected with exactly one error line and no report. The
// marker then arrives, showing the read loop recovered.
TEST_P(PacketLinkBrokenReadTest, IsLoggedDroppedAndReadingGoesOn) {
  StartWithCamera();
  for (const std::string& bytes : GetParam().transfers) sim_camera_->SendRawTransfer(bytes);
  ASSERT_NE(SendMarkerAndWait(), std::string::npos);
  EXPECT_EQ(log_.Count(LOGGING_ERROR, GetParam().line), 1u);
  EXPECT_EQ(reports_.reports().size(), 1u);  // the marker only
}

// The Header() cases announce lengths of 100, 2, 600, 0xFFFFFFFF and 0 against what follows them.
// All of these, and the two bad payloads, end in the same parse-error line.
INSTANTIATE_TEST_SUITE_P(
    Reads, PacketLinkBrokenReadTest,
    testing::Values(BrokenRead{"SixByteHeader",
                               {std::string("\0\0\0\x02\x08\x01", 6)},
                               "Read head error (actual_length: 6)"},
                    BrokenRead{"HeaderAnnouncesMoreThanDelivered",
                               {Header(100), std::string(10, '\x08')},
                               "Event pump parse error, skip to next event"},
                    // One byte short: the stale zero after it would complete a valid packet.
                    BrokenRead{"HeaderAnnouncesOneByteMoreThanDelivered",
                               {Header(2), std::string("\x10", 1)},
                               "Event pump parse error, skip to next event"},
                    BrokenRead{"HeaderAnnouncesMoreThanThePayloadArea",
                               {Header(600), std::string(512, '\x08')},
                               "Event pump parse error, skip to next event"},
                    BrokenRead{"HeaderAnnouncesFourGigabytes",
                               {Header(0xFFFFFFFF), std::string(512, '\x08')},
                               "Event pump parse error, skip to next event"},
                    BrokenRead{"ZeroLength",
                               {Header(0), std::string("\x08\x01", 2)},
                               "Event pump parse error, skip to next event"},
                    BrokenRead{"GarbagePayload",
                               {Header(4), std::string("\x0f\xff\xff\xff", 4)},
                               "Event pump parse error, skip to next event"},
                    BrokenRead{"InvalidUtf8String",
                               {Header(4), std::string("\x1a\x02\xc3\x28", 4)},
                               "Event pump parse error, skip to next event"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each stall is cleared, making the count 1 at open plus the round, and the marker proves reading
// resumed. The error is logged only the first time, so the count is 1 after two rounds.
TEST_F(PacketLinkTest, AStalledInEndpointIsClearedAndLoggedOnce) {
  StartWithCamera();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    sim_camera_->Stall(0x81);
    ASSERT_TRUE(sim_camera_->WaitUntil(
        [round](const SimDevice& d) { return d.ClearHaltCount(0x81) == 1 + round; }));
    ASSERT_NE(SendMarkerAndWait(), std::string::npos);
  }
  EXPECT_EQ(log_.Count(LOGGING_ERROR, "Read head error (error: LIBUSB_TRANSFER_STALL)"), 1u);
}

TEST_F(PacketLinkTest, ReadingPausesWhileFirmwareIsSentAndNoRequestWaits) {
  auto device = StartWithCamera();
  // With firmware being sent and no request waiting, the read loop pauses after its current read.
  device->SetOtaStatus(static_cast<int>(UpdateStatus::InProgress));
  // The read already outstanding still completes; the worker then pauses.
  sim_camera_->SendEvent(3);
  ASSERT_TRUE(reports_.WaitForReports(1));
  // No pending IN transfer means the loop is paused. Event 5 is then queued on the camera but not
  // read.
  ASSERT_TRUE(
      sim_camera_->WaitUntil([](const SimDevice& d) { return d.PendingInTransfers() == 0; }));
  sim_camera_->SendEvent(5);

  // A request waiting for its answer keeps the reads going.
  ASSERT_GT(device->Request(Query(20), responses_.Callback(0)), 0);
  ASSERT_TRUE(responses_.WaitForCalls(1));
  // The second report is event 5, which was read while the request waited.
  ASSERT_TRUE(reports_.WaitForReports(2));
  EXPECT_FALSE(responses_.Get(0).payload.empty());

  // Nothing waits again: paused until the transfer is over.
  ASSERT_TRUE(
      sim_camera_->WaitUntil([](const SimDevice& d) { return d.PendingInTransfers() == 0; }));
  sim_camera_->SendEvent(6);
  // Leaving InProgress resumes reading, so event 6 is reported. The log line shows the status
  // number.
  device->SetOtaStatus(static_cast<int>(UpdateStatus::CheckMd5));
  ASSERT_TRUE(reports_.WaitForReports(3));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "SetOtaStatus 4"));
}

// Two cameras, requests from several threads and a stream of events at once: each request gets
// its own answer exactly once, every event is reported once.
TEST_F(PacketLinkTest, ConcurrentRequestsAndEventsOnTwoCameras) {
  auto first = StartWithCamera(5);
  // This camera is plugged after the wrapper started, so it arrives by hotplug. FindDevice is
  // polled inside the wait until the device is managed with its read outstanding.
  auto second_sim = sim_.Plug(DeviceModel::Camera("PC2"), 6);
  std::shared_ptr<PeloUsbDevice> second;
  ASSERT_TRUE(second_sim->WaitUntil([&](const SimDevice& d) {
    second = wrapper_->FindDevice(6);
    return second && d.PendingInTransfers() == 1;
  }));
  // 3 × 40 = 120 requests, with odd indices going to the second camera, and 60 events alternating
  // between the two cameras, 30 each.
  constexpr int kThreads = 3;
  constexpr int kRequestsPerThread = 40;
  constexpr int kEvents = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        int index = t * kRequestsPerThread + i;
        auto& device = (index % 2) ? second : first;
        // The action 20 + index % 3 lets each reply be checked against its own request.
        EXPECT_GT(device->Request(Query(20 + index % 3), responses_.Callback(index)), 0);
      }
    });
  }
  std::thread events([&] {
    // Events 1 to 9 are used, never 0, because an event 0 is not reported and would break the
    // count of 60.
    for (int i = 0; i < kEvents; ++i) ((i % 2) ? second_sim : sim_camera_)->SendEvent(1 + i % 9);
  });
  for (auto& thread : threads) thread.join();
  events.join();
  // A longer timeout, since both cameras answer 120 requests and 60 events.
  ASSERT_TRUE(responses_.WaitForCalls(kThreads * kRequestsPerThread, 30s));
  ASSERT_TRUE(reports_.WaitForReports(kEvents, 30s));
  for (int index = 0; index < kThreads * kRequestsPerThread; ++index) {
    auto entry = responses_.Get(index);
    EXPECT_EQ(entry.calls, 1) << index;
    UsbEventPacket reply;
    ASSERT_TRUE(reply.ParseFromString(entry.payload)) << index;
    EXPECT_EQ(reply.user_control().respond_info().action(), 20 + index % 3) << index;
  }
  EXPECT_EQ(reports_.reports().size(), static_cast<size_t>(kEvents));
  EXPECT_EQ(log_.CountContaining("Could not find a matched response"), 0u);
}

}  // namespace
