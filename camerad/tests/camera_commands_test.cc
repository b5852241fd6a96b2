// The wrapper's camera operations through the real libusb against emulated cameras: the packet
// each operation sends (decoded as the camera decodes it), how long a query waits for its answer,
// the failure lines, the cache of the device information, the speaker volume broadcast and the
// reset by device type.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "managed_cameras.h"

namespace {

using camera_sim::AnswerMode;
using camera_sim::DeviceModel;
using camera_sim::SimDevice;
using camerad_testing::ManagedCamerasTest;
using logging::LOGGING_ERROR;
using logging::LOGGING_INFO;
using pelo_usb::pb::UsbEventPacket;
using pelo_usb::pb::UserControl_RequestAction;

// Builds a packet with only user_control.request_action set, filled by the caller, so an expected
// packet holds exactly the fields an operation should write.
UsbEventPacket Action(const std::function<void(UserControl_RequestAction&)>& fill) {
  UsbEventPacket packet;
  fill(*packet.mutable_user_control()->mutable_request_action());
  return packet;
}

// The query form: only the action number is set, as GetWorkMode (20) and the other getters send.
UsbEventPacket Query(int action) {
  return Action([action](UserControl_RequestAction& r) { r.set_action(action); });
}

// The form the work-mode setters send; e.g. EnableGalleryView on expects mode 4, and every off
// expects 1.
UsbEventPacket WorkMode(int mode) {
  return Action([mode](UserControl_RequestAction& r) { r.set_work_mode(mode); });
}

// Device-control packets carry a command instead of a request action; GetCameraInfo sends command
// 1.
UsbEventPacket DeviceCommand(int command) {
  UsbEventPacket packet;
  packet.mutable_device_control()->set_command(command);
  return packet;
}

// Every field is filled so the pairing packet is compared whole, and the password is distinctive
// enough to be searched for in the log.
CameraCommands::PairInfo Pairing() {
  CameraCommands::PairInfo info;
  info.set_bt_mac("aa:bb:cc:dd:ee:ff");
  info.set_ssid("studio");
  info.set_pwd("hunter2-secret");
  info.set_host_ip("192.168.7.1");
  info.set_client_ip("192.168.7.2");
  info.set_os_version("11");
  info.set_p2p_mac("02:00:00:00:00:01");
  info.set_p2p_listen_freq("2412");
  return info;
}

// One operation on the camera, the packet it must send, and for a query the seconds it waits for
// the answer (0 for a plain write).
struct Operation {
  // Used in SCOPED_TRACE so a failing assertion names its operation.
  const char* name;
  // Every operation takes a response callback, so queries and plain writes run from the same loop.
  std::function<void(LibusbWrapper&, uint8_t address, CameraCommands::ResponseCallback)> run;
  // Compared byte for byte, after the id is cleared, with the serialized packet the camera
  // received.
  UsbEventPacket expected;
  // Nonzero also means the sent packet must carry a nonzero id.
  int timeout_s;
  // The ERROR line the wrapper writes when the send fails; counted in the failure test and
  // required absent in the success test.
  const char* failure_line;
};

// Built fresh on each call; the loops index responses_ by position in this list.
std::vector<Operation> Operations() {
  UsbEventPacket sync_time;
  // The sync packet carries the manual clock's start divided by 1'000'000, truncated to int32;
  // advancing the clock before SyncSystemTime runs would change the expected value.
  sync_time.mutable_device_control()->mutable_sync_time()->set_time(
      static_cast<int32_t>(camerad_testing::ManualClock::kStart / 1'000'000));
  UsbEventPacket pairing = Action([](UserControl_RequestAction& r) {
    r.set_action(31);
    *r.mutable_pair_info() = Pairing();
  });
  // A plain write: the callback is not the operation's, so it goes unrun.
  auto set = [](std::function<void(LibusbWrapper&, uint8_t)> op) {
    // The dropped callback is destroyed without running, which the tests check through its
    // released flag.
    return [op](LibusbWrapper& w, uint8_t a, CameraCommands::ResponseCallback) { op(w, a); };
  };
  return {
      // First, while the test clock still shows its start.
      {"SyncSystemTime", set([](LibusbWrapper& w, uint8_t a) { w.SyncSystemTime(a); }), sync_time,
       0, "SyncSystemTime request failed"},
      {"GetCameraInfo",
       [](LibusbWrapper& w, uint8_t a, auto cb) { w.GetCameraInfo(a, std::move(cb)); },
       DeviceCommand(1), 5, "GetCameraInfo request failed"},
      {"SetAecStatus on", set([](LibusbWrapper& w, uint8_t a) { w.SetAecStatus(a, true); }),
       Action([](UserControl_RequestAction& r) { r.mutable_dsp_ctl()->set_enable(true); }), 0,
       "SetAecStatus request failed"},
      {"SetAecStatus off", set([](LibusbWrapper& w, uint8_t a) { w.SetAecStatus(a, false); }),
       Action([](UserControl_RequestAction& r) { r.mutable_dsp_ctl(); }), 0,
       "SetAecStatus request failed"},
      {"SetHdrStatus 0", set([](LibusbWrapper& w, uint8_t a) { w.SetHdrStatus(a, 0); }),
       Action([](UserControl_RequestAction& r) { r.set_hdr(1); }), 0,
       "SetHdrStatus request failed"},
      {"SetHdrStatus 1", set([](LibusbWrapper& w, uint8_t a) { w.SetHdrStatus(a, 1); }),
       Action([](UserControl_RequestAction& r) { r.set_hdr(1); }), 0,
       "SetHdrStatus request failed"},
      {"SetHdrStatus 7", set([](LibusbWrapper& w, uint8_t a) { w.SetHdrStatus(a, 7); }),
       Action([](UserControl_RequestAction& r) { r.set_hdr(1); }), 0,
       "SetHdrStatus request failed"},
      {"SetHdrStatus 2", set([](LibusbWrapper& w, uint8_t a) { w.SetHdrStatus(a, 2); }),
       Action([](UserControl_RequestAction& r) { r.set_hdr(2); }), 0,
       "SetHdrStatus request failed"},
      {"SetPtzStatus", set([](LibusbWrapper& w, uint8_t a) { w.SetPtzStatus(a, 0.5, -0.25, 2.0); }),
       Action([](UserControl_RequestAction& r) {
         // The wrapper is called with pan, tilt, zoom (0.5, -0.25, 2.0); the order of these
         // setters does not matter, since protobuf serializes fields by field number.
         r.mutable_ptz()->set_zoom(2.0);
         r.mutable_ptz()->set_pan(0.5);
         r.mutable_ptz()->set_tilt(-0.25);
       }),
       0, "SetPtzStatus request failed"},
      {"EnableAutoFraming on",
       set([](LibusbWrapper& w, uint8_t a) { w.EnableAutoFraming(a, true); }), WorkMode(3), 0,
       "EnableAutoFraming request failed"},
      {"EnableAutoFraming off",
       set([](LibusbWrapper& w, uint8_t a) { w.EnableAutoFraming(a, false); }), WorkMode(1), 0,
       "EnableAutoFraming request failed"},
      {"EnableGalleryView on",
       set([](LibusbWrapper& w, uint8_t a) { w.EnableGalleryView(a, true); }), WorkMode(4), 0,
       "EnableGalleryView request failed"},
      {"EnableGalleryView off",
       set([](LibusbWrapper& w, uint8_t a) { w.EnableGalleryView(a, false); }), WorkMode(1), 0,
       "EnableGalleryView request failed"},
      {"EnableManualMode on", set([](LibusbWrapper& w, uint8_t a) { w.EnableManualMode(a, true); }),
       WorkMode(2), 0, "EnableManualMode request failed"},
      {"EnableManualMode off",
       set([](LibusbWrapper& w, uint8_t a) { w.EnableManualMode(a, false); }), WorkMode(1), 0,
       "EnableManualMode request failed"},
      {"GetWorkMode", [](LibusbWrapper& w, uint8_t a, auto cb) { w.GetWorkMode(a, std::move(cb)); },
       Query(20), 5, "GetWorkMode request failed"},
      {"GetPtzStatus",
       [](LibusbWrapper& w, uint8_t a, auto cb) { w.GetPtzStatus(a, std::move(cb)); }, Query(21), 5,
       "GetPtzStatus request failed"},
      {"GetHdrStatus",
       [](LibusbWrapper& w, uint8_t a, auto cb) { w.GetHdrStatus(a, std::move(cb)); }, Query(22), 5,
       "GetHdrStatus request failed"},
      {"SetPairInfo",
       [](LibusbWrapper& w, uint8_t a, auto cb) { w.SetPairInfo(a, Pairing(), std::move(cb)); },
       pairing, 5, "SetPairInfo request failed"},
      {"GetAutoUpgradeStatus",
       [](LibusbWrapper& w, uint8_t a, auto cb) { w.GetAutoUpgradeStatus(a, std::move(cb)); },
       Query(32), 5, "GetAutoUpgradeStatus request failed"},
      {"SetAutoUpgradeStatus on",
       set([](LibusbWrapper& w, uint8_t a) { w.SetAutoUpgradeStatus(a, true); }),
       Action([](UserControl_RequestAction& r) { r.set_auto_upgrade(2); }), 0,
       "SetAutoUpgradeStatus request failed"},
      {"SetAutoUpgradeStatus off",
       set([](LibusbWrapper& w, uint8_t a) { w.SetAutoUpgradeStatus(a, false); }),
       Action([](UserControl_RequestAction& r) { r.set_auto_upgrade(1); }), 0,
       "SetAutoUpgradeStatus request failed"},
      {"GetDontRemindUpdateStatus",
       [](LibusbWrapper& w, uint8_t a, auto cb) { w.GetDontRemindUpdateStatus(a, std::move(cb)); },
       Query(35), 5, "GetDontRemindUpdateStatus request failed"},
      {"SetDontRemindUpdateStatus on",
       set([](LibusbWrapper& w, uint8_t a) { w.SetDontRemindUpdateStatus(a, true); }),
       Action([](UserControl_RequestAction& r) { r.set_dont_remind(2); }), 0,
       "SetDontRemindUpdateStatus request failed"},
      {"SetDontRemindUpdateStatus off",
       set([](LibusbWrapper& w, uint8_t a) { w.SetDontRemindUpdateStatus(a, false); }),
       Action([](UserControl_RequestAction& r) { r.set_dont_remind(1); }), 0,
       "SetDontRemindUpdateStatus request failed"},
      {"GetCheckPairResult",
       [](LibusbWrapper& w, uint8_t a, auto cb) { w.GetCheckPairResult(a, std::move(cb)); },
       Query(34), 60, "GetCheckPairResult request failed"},
      {"ResetFactory", set([](LibusbWrapper& w, uint8_t a) { w.ResetFactory(a); }), Query(33), 0,
       "ResetFactory request failed"},
      {"RestoreFirmware",
       [](LibusbWrapper& w, uint8_t a, auto cb) { w.RestoreFirmware(a, "v0.2.1", std::move(cb)); },
       Action([](UserControl_RequestAction& r) {
         // The version string passes through unchanged, and this query waits 60 s like
         // GetCheckPairResult.
         r.mutable_restore_firmware()->set_version("v0.2.1");
       }),
       60, "RestoreFirmware request failed"},
  };
}

// Adds nothing to ManagedCamerasTest; the name only groups these tests.
class CameraCommandsTest : public ManagedCamerasTest {};

TEST_F(CameraCommandsTest, EachOperationSendsItsPacketAndQueriesWaitTheirTimeOut) {
  StartWithCamera();
  auto device = wrapper_->FindDevice(kCamera);
  // The camera takes everything and answers nothing, so each query ends at its time-out.
  sim(kCamera).camera().SetAnswerMode(AnswerMode::kSilent);
  // Each operation records into its own responses_ slot, indexed in list order.
  int index = 0;
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    // Counting from the packets already received lets each step check that it added exactly one.
    const size_t before = sim(kCamera).ReceivedPackets().size();
    op.run(*wrapper_, kCamera, responses_.Callback(index));
    ASSERT_TRUE(sim(kCamera).WaitForPackets(before + 1));
    auto packets = sim(kCamera).ReceivedPackets();
    ASSERT_EQ(packets.size(), before + 1);
    UsbEventPacket sent = packets.back();
    // Queries carry a nonzero id and plain writes id 0; a plain write's callback is already
    // released by the time its packet arrives.
    if (op.timeout_s) {
      EXPECT_NE(sent.id(), 0u);
    } else {
      EXPECT_EQ(sent.id(), 0u);
      EXPECT_TRUE(responses_.Get(index).released);
    }
    // The id is cleared because its value is the wrapper's to choose; only whether it is zero is
    // checked.
    sent.clear_id();
    EXPECT_EQ(sent.SerializeAsString(), op.expected.SerializeAsString());
    if (op.timeout_s) {
      // Not a microsecond past its time-out, the query still waits; right after, it has ended.
      clock_.Advance(base::Seconds(op.timeout_s));
      // Drains the device's task runner so any time-out task due by now has run before the count
      // is read.
      ASSERT_TRUE(camerad_testing::DrainRunner(device->task_runner()));
      EXPECT_EQ(responses_.Get(index).calls, 0);
      clock_.Advance(base::Microseconds(1));
      ASSERT_TRUE(camerad_testing::DrainRunner(device->task_runner()));
      EXPECT_EQ(responses_.Get(index).calls, 1);
      // A timed-out query is answered with an empty payload, which the decoders treat as failure.
      EXPECT_EQ(responses_.Get(index).payload, "");
    }
    // Every send succeeded, so no operation may log its failure line.
    EXPECT_FALSE(log_.Contains(LOGGING_ERROR, op.failure_line));
    ++index;
  }
  // kCamera sits at address 5, as these lines show; AEC on and off are logged as 1 and 0.
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "SetAecStatus: 1 to camera:5"));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "SetAecStatus: 0 to camera:5"));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "RestoreFirmware request recv, version = v0.2.1"));
}

TEST_F(CameraCommandsTest, APairingIsLoggedWithoutItsPassword) {
  StartWithCamera();
  // Waiting for the callback makes sure the wrapper has finished logging before the log is read.
  wrapper_->SetPairInfo(kCamera, Pairing(), responses_.Callback(0));
  ASSERT_TRUE(responses_.WaitForCalls(1));
  EXPECT_TRUE(log_.Contains(
      LOGGING_INFO,
      "SetPairInfo address:5 bt_mac:aa:bb:cc:dd:ee:ff ssid:studio pwd:***, host_ip:192.168.7.1, "
      "client_ip:192.168.7.2, os_version:11, p2p_mac:02:00:00:00:00:01, p2p_listen_freq:2412"));
  // The camera got the password; no line of the daemon holds it.
  EXPECT_EQ(sim(kCamera).ReceivedPackets().back().user_control().request_action().pair_info().pwd(),
            "hunter2-secret");
  // Searching for a substring of the password also catches partial or reformatted copies in any
  // line.
  EXPECT_EQ(log_.CountContaining("hunter2"), 0u);
}

TEST_F(CameraCommandsTest, AFailedSendIsLoggedAndItsCallbackReleasedUnrun) {
  StartWithCamera();
  sim(kCamera).Stall(0x01);  // every write fails with a pipe error
  int index = 0;
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    // Counted before each operation, since several entries share a failure line, e.g. the four
    // SetHdrStatus cases.
    const size_t lines = log_.Count(LOGGING_ERROR, op.failure_line);
    op.run(*wrapper_, kCamera, responses_.Callback(index));
    EXPECT_EQ(log_.Count(LOGGING_ERROR, op.failure_line), lines + 1);
    // A failed send releases the callback without calling it, for queries as well as plain writes.
    EXPECT_TRUE(responses_.Get(index).released);
    EXPECT_EQ(responses_.Get(index).calls, 0);
    ++index;
  }
  // No failed query is left waiting for an answer.
  EXPECT_EQ(wrapper_->FindDevice(kCamera)->pending_requests(), 0u);
  // The stalled endpoint took no packet at all.
  EXPECT_TRUE(sim(kCamera).ReceivedPackets().empty());
}

TEST_F(CameraCommandsTest, AnOperationOnAMissingCameraDoesNothingMore) {
  StartWithCamera();
  int index = 0;
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    // Address 9 has no device; each operation logs the lookup failure exactly once.
    const size_t lines = log_.Count(LOGGING_ERROR, "did not find the camera by address 9");
    op.run(*wrapper_, 9, responses_.Callback(index));
    EXPECT_EQ(log_.Count(LOGGING_ERROR, "did not find the camera by address 9"), lines + 1);
    EXPECT_TRUE(responses_.Get(index).released);
    EXPECT_EQ(responses_.Get(index).calls, 0);
    ++index;
  }
  EXPECT_TRUE(sim(kCamera).ReceivedPackets().empty());
  // Nothing is sent, so no send-failure line appears either.
  EXPECT_EQ(log_.CountContaining("request failed"), 0u);
}

TEST_F(CameraCommandsTest, TheDeviceInformationIsAskedForUntilTheCameraHasGivenIt) {
  StartWithCamera();
  // No answer: the request ends empty, and the next call asks again.
  sim(kCamera).camera().SetAnswerMode(AnswerMode::kSilent);
  wrapper_->GetCameraInfo(kCamera, responses_.Callback(0));
  ASSERT_TRUE(sim(kCamera).WaitForPackets(1));
  // Six seconds is past GetCameraInfo's five-second time-out.
  clock_.Advance(base::Seconds(6));
  ASSERT_TRUE(responses_.WaitForCalls(1));
  EXPECT_EQ(responses_.Get(0).payload, "");
  // An empty answer is not cached, so the next call goes back to the camera.
  EXPECT_EQ(wrapper_->FindDevice(kCamera)->cached_info(), "");

  sim(kCamera).camera().SetAnswerMode(AnswerMode::kNormal);
  wrapper_->GetCameraInfo(kCamera, responses_.Callback(1));
  ASSERT_TRUE(responses_.WaitForCalls(2));
  UsbEventPacket answer;
  ASSERT_TRUE(answer.ParseFromString(responses_.Get(1).payload));
  EXPECT_EQ(answer.device_control().device_info().serial_number(), "PC0016000001");
  // Both calls sent a request: the silent one and the answered one.
  EXPECT_EQ(sim(kCamera).ReceivedPackets().size(), 2u);

  // Answered: from now on the same object answers from its cache, with no USB traffic, even
  // when the camera would now say something else.
  sim(kCamera).camera().UpdateSettings(
      [](camera_sim::CameraSettings& s) { s.firmware_version = "v9"; });
  // The host reads on after the answer: count from once its next read is waiting.
  ASSERT_TRUE(
      sim(kCamera).WaitUntil([](const SimDevice& d) { return d.PendingInTransfers() == 1; }));
  const size_t transfers = sim(kCamera).Transfers().size();
  wrapper_->GetCameraInfo(kCamera, responses_.Callback(2));
  // A cached answer runs the callback synchronously, before GetCameraInfo returns.
  EXPECT_EQ(responses_.Get(2).calls, 1);  // at once, on the caller's thread
  EXPECT_EQ(responses_.Get(2).payload, responses_.Get(1).payload);
  // No transfer was added, so the cache hit touched no USB endpoint.
  EXPECT_EQ(sim(kCamera).Transfers().size(), transfers);
}

TEST_F(CameraCommandsTest, TheSpeakerVolumeGoesToEveryManagedDevice) {
  Start({{DeviceModel::Camera(), kCamera}, {DeviceModel::Tap(), kTap}});
  UsbEventPacket expected = Action([](UserControl_RequestAction& r) {
    r.mutable_volume_change()->set_volume(37);
    r.mutable_volume_change()->set_value_2(-1);
  });
  // One call sends the same packet to the camera and the tap alike.
  wrapper_->NotifySpeakerVolume(37);
  for (uint8_t address : {kCamera, kTap}) {
    ASSERT_TRUE(sim(address).WaitForPackets(1)) << int{address};
    EXPECT_EQ(sim(address).ReceivedPackets().back().SerializeAsString(),
              expected.SerializeAsString());
  }

  // The first device in the table fails; the second still gets its packet.
  auto devices = wrapper_->Devices();
  ASSERT_EQ(devices.size(), 2u);
  sim(devices[0]->address()).Stall(0x01);
  wrapper_->NotifySpeakerVolume(12);
  // Two packets, the first broadcast's and this one, so the stall on the other device did not stop
  // the loop.
  ASSERT_TRUE(sim(devices[1]->address()).WaitForPackets(2));
  EXPECT_EQ(sim(devices[1]->address())
                .ReceivedPackets()
                .back()
                .user_control()
                .request_action()
                .volume_change()
                .volume(),
            12);
  // Only the stalled device's send logs a failure.
  EXPECT_EQ(log_.Count(LOGGING_ERROR, "Notify speaker volume request failed"), 1u);
}

TEST_F(CameraCommandsTest, TheSpeakerVolumeWithNoDeviceSendsNothing) {
  Start({});
  wrapper_->NotifySpeakerVolume(37);
  // With no devices there is nothing to send and so nothing to fail.
  EXPECT_EQ(log_.CountContaining("request failed"), 0u);
}

TEST_F(CameraCommandsTest, ResetDependsOnTheDeviceType) {
  Start({{DeviceModel::Camera(), kCamera}, {DeviceModel::Tap(), kTap}});
  // A tap is told to reset itself.
  wrapper_->ResetDevice(kTap);
  ASSERT_TRUE(sim(kTap).WaitForPackets(1));
  EXPECT_EQ(sim(kTap).ReceivedPackets().back().SerializeAsString(),
            DeviceCommand(127).SerializeAsString());
  // The tap's port is not reset; it only receives the command.
  EXPECT_EQ(sim(kTap).ResetCount(), 0);

  // A camera's USB port is reset; no packet goes.
  wrapper_->ResetDevice(kCamera);
  // Checked without waiting, so the camera's port reset happens before ResetDevice returns.
  EXPECT_EQ(sim(kCamera).ResetCount(), 1);
  EXPECT_TRUE(sim(kCamera).ReceivedPackets().empty());
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "Camera reset invoked successful."));
  EXPECT_FALSE(log_.Contains(LOGGING_ERROR, "ResetDevice failed"));

  // A device of no known type is neither.
  wrapper_->FindDevice(kCamera)->set_type(DeviceType::Unknown);
  wrapper_->ResetDevice(kCamera);
  EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "Unknow device type in ResetDevice"));
  EXPECT_EQ(log_.Count(LOGGING_ERROR, "ResetDevice failed"), 1u);
  // The count stays at 1: the unknown-type path neither resets the port nor writes.
  EXPECT_EQ(sim(kCamera).ResetCount(), 1);
  EXPECT_TRUE(sim(kCamera).ReceivedPackets().empty());

  // A tap whose write fails.
  sim(kTap).Stall(0x01);
  wrapper_->ResetDevice(kTap);
  // A failed tap write logs the same ResetDevice failed line as the unknown type, bringing the
  // count to 2.
  EXPECT_EQ(log_.Count(LOGGING_ERROR, "ResetDevice failed"), 2u);
}

}  // namespace
