/*
 * Builds protobuf command packets for cameras and writes them to the USB device looked up by
 * address. Commands that expect no answer go through Send, which serializes the packet, writes it
 * and logs the given failure text when the write returns a negative value. Queries go through Ask,
 * which passes the packet and a response callback to the device's Request. When no device is found
 * for the address, each per-address method returns without writing or logging. GetCameraInfo
 * answers from the device's cached info when that is non-empty, and otherwise fills the cache from
 * the reply.
 */
#include "camera_commands.h"

#include <base/logging.h>

#include <utility>

namespace {

using pelo_usb::pb::UsbEventPacket;
using pelo_usb::pb::UserControl_RequestAction;

// Device commands and request-action codes.
constexpr int kDeviceInfoCommand = 1;
constexpr int kResetCommand = 127;
constexpr int kWorkModeAction = 20;
constexpr int kPtzAction = 21;
constexpr int kHdrAction = 22;
constexpr int kPairAction = 31;
constexpr int kAutoUpgradeAction = 32;
constexpr int kFactoryResetAction = 33;
constexpr int kCheckPairResultAction = 34;
constexpr int kDontRemindAction = 35;

// Switches the camera reads as 1 (off) and 2 (on).
int Switch(bool enable) { return enable ? 2 : 1; }

// A packet whose only set field is device_control.command; used for the info query and for the
// Pelo_Tap reset.
UsbEventPacket DeviceCommand(int command) {
  UsbEventPacket packet;
  packet.mutable_device_control()->set_command(command);
  return packet;
}

// A user-control packet with its request action filled in by `fill`.
template <typename Fill>
UsbEventPacket Action(Fill fill) {
  // The packet starts default-constructed, so only the request_action fields that `fill` sets are
  // present.
  UsbEventPacket packet;
  fill(*packet.mutable_user_control()->mutable_request_action());
  return packet;
}

// Holds only the action code; Get methods send it and await a reply, while ResetFactory sends it
// without one.
UsbEventPacket Query(int action) {
  return Action([action](UserControl_RequestAction& request) { request.set_action(action); });
}

// All three Enable methods share this, so disabling any of them sends PREVIEW;
// EnableGalleryView(a, false) sends the same packet as EnableAutoFraming(a, false).
UsbEventPacket WorkMode(int mode) {
  return Action([mode](UserControl_RequestAction& request) { request.set_work_mode(mode); });
}

}  // namespace

// The device is looked up on every call. An unknown address drops the packet silently, and a
// failed write is only logged, so the caller never learns the outcome.
void CameraCommands::Send(uint8_t address, const Packet& packet, const char* failure) {
  std::shared_ptr<PeloUsbDevice> device = FindDevice(address);
  if (device && device->WritePacket(packet.SerializeAsString()) < 0) LOG(ERROR) << failure;
}

void CameraCommands::Ask(uint8_t address, Packet packet, ResponseCallback callback,
                         const char* failure) {
  // With no device for the address, the packet and callback are dropped and the callback never
  // runs.
  if (std::shared_ptr<PeloUsbDevice> device = FindDevice(address)) {
    Ask(*device, std::move(packet), std::move(callback), failure);
  }
}

void CameraCommands::Ask(PeloUsbDevice& device, Packet packet, ResponseCallback callback,
                         const char* failure) {
  if (device.Request(std::move(packet), std::move(callback)) < 0) LOG(ERROR) << failure;
}

void CameraCommands::GetCameraInfo(uint8_t address, ResponseCallback callback) {
  std::shared_ptr<PeloUsbDevice> device = FindDevice(address);
  if (!device) return;
  // A non-empty copy of the cache answers at once, without any USB traffic.
  std::string cached = device->cached_info();
  if (!cached.empty()) {
    std::move(callback).Run(cached);
    return;
  }
  // Whatever comes back is kept, an empty payload too; only an answer with content ends the
  // asking, since the cache counts as filled when it is not empty.
  auto weak = device->GetWeakPtr();
  // The reply handler holds only a weak pointer, so a device released before the answer arrives is
  // not kept alive and its cache is not written; the caller's callback still runs with the
  // payload.
  Ask(*device, DeviceCommand(kDeviceInfoCommand),
      ResponseCallback([weak, callback = std::move(callback)](const std::string& payload) mutable {
        if (weak) weak->set_cached_info(payload);
        std::move(callback).Run(payload);
      }),
      "GetCameraInfo request failed");
}

void CameraCommands::SetAecStatus(uint8_t address, bool enable) {
  // The flag is logged as 1 or 0.
  LOG(INFO) << "SetAecStatus"
            << ": " << (enable ? 1 : 0) << " to camera:" << static_cast<int>(address);
  Send(address, Action([enable](UserControl_RequestAction& request) {
         request.mutable_dsp_ctl()->set_enable(enable);
       }),
       "SetAecStatus request failed");
}

void CameraCommands::SetHdrStatus(uint8_t address, int hdr) {
  // Any value other than 2 is sent as 1; for example, hdr 0 or 3 both become 1.
  const int mode = hdr == 2 ? 2 : 1;
  Send(address, Action([mode](UserControl_RequestAction& request) { request.set_hdr(mode); }),
       "SetHdrStatus request failed");
}

void CameraCommands::SetPtzStatus(uint8_t address, double pan, double tilt, double zoom) {
  Send(address, Action([=](UserControl_RequestAction& request) {
         request.mutable_ptz()->set_zoom(zoom);
         request.mutable_ptz()->set_pan(pan);
         request.mutable_ptz()->set_tilt(tilt);
       }),
       "SetPtzStatus request failed");
}

void CameraCommands::SyncSystemTime(uint8_t address) {
  std::shared_ptr<PeloUsbDevice> device = FindDevice(address);
  if (!device) return;
  Packet packet;
  packet.mutable_device_control()->mutable_sync_time()->set_time(
      static_cast<int32_t>(device->clock()->NowMicros() / 1'000'000));
  if (device->WritePacket(packet.SerializeAsString()) < 0) {
    LOG(ERROR) << "SyncSystemTime request failed";
  }
}

void CameraCommands::EnableAutoFraming(uint8_t address, bool enable) {
  Send(address, WorkMode(enable ? pelo_usb::pb::AUTO_EPTZ : pelo_usb::pb::PREVIEW),
       "EnableAutoFraming request failed");
}

void CameraCommands::EnableGalleryView(uint8_t address, bool enable) {
  Send(address, WorkMode(enable ? pelo_usb::pb::GALLERY_VIEW : pelo_usb::pb::PREVIEW),
       "EnableGalleryView request failed");
}

void CameraCommands::EnableManualMode(uint8_t address, bool enable) {
  Send(address, WorkMode(enable ? pelo_usb::pb::MANUAL_EPTZ : pelo_usb::pb::PREVIEW),
       "EnableManualMode request failed");
}

void CameraCommands::GetWorkMode(uint8_t address, ResponseCallback callback) {
  Ask(address, Query(kWorkModeAction), std::move(callback), "GetWorkMode request failed");
}

void CameraCommands::GetPtzStatus(uint8_t address, ResponseCallback callback) {
  Ask(address, Query(kPtzAction), std::move(callback), "GetPtzStatus request failed");
}

void CameraCommands::GetHdrStatus(uint8_t address, ResponseCallback callback) {
  Ask(address, Query(kHdrAction), std::move(callback), "GetHdrStatus request failed");
}

void CameraCommands::SetPairInfo(uint8_t address, const PairInfo& info, ResponseCallback callback) {
  // The Wi-Fi password never reaches the log.
  LOG(INFO) << "SetPairInfo"
            << " address:" << static_cast<int>(address) << " bt_mac:" << info.bt_mac()
            << " ssid:" << info.ssid() << " pwd:***"
            << ", host_ip:" << info.host_ip() << ", client_ip:" << info.client_ip()
            << ", os_version:" << info.os_version() << ", p2p_mac:" << info.p2p_mac()
            << ", p2p_listen_freq:" << info.p2p_listen_freq();
  // `info` is captured by reference, which is fine because Action calls the lambda before
  // returning.
  Ask(address, Action([&info](UserControl_RequestAction& request) {
        // The pair action code and the pair info travel in the same request_action.
        request.set_action(kPairAction);
        *request.mutable_pair_info() = info;
      }),
      std::move(callback), "SetPairInfo request failed");
}

void CameraCommands::GetAutoUpgradeStatus(uint8_t address, ResponseCallback callback) {
  Ask(address, Query(kAutoUpgradeAction), std::move(callback),
      "GetAutoUpgradeStatus request failed");
}

void CameraCommands::SetAutoUpgradeStatus(uint8_t address, bool enable) {
  // Switch sends 2 for enable and 1 for disable.
  Send(address, Action([enable](UserControl_RequestAction& request) {
         request.set_auto_upgrade(Switch(enable));
       }),
       "SetAutoUpgradeStatus request failed");
}

void CameraCommands::GetDontRemindUpdateStatus(uint8_t address, ResponseCallback callback) {
  Ask(address, Query(kDontRemindAction), std::move(callback),
      "GetDontRemindUpdateStatus request failed");
}

void CameraCommands::SetDontRemindUpdateStatus(uint8_t address, bool enable) {
  Send(address, Action([enable](UserControl_RequestAction& request) {
         request.set_dont_remind(Switch(enable));
       }),
       "SetDontRemindUpdateStatus request failed");
}

void CameraCommands::GetCheckPairResult(uint8_t address, ResponseCallback callback) {
  Ask(address, Query(kCheckPairResultAction), std::move(callback),
      "GetCheckPairResult request failed");
}

void CameraCommands::ResetFactory(uint8_t address) {
  // Built like a query, but sent with Send, so any reply is not awaited.
  Send(address, Query(kFactoryResetAction), "ResetFactory request failed");
}

void CameraCommands::RestoreFirmware(uint8_t address, const std::string& version,
                                     ResponseCallback callback) {
  LOG(INFO) << "RestoreFirmware request recv, version = " << version;
  Ask(address, Action([&version](UserControl_RequestAction& request) {
        request.mutable_restore_firmware()->set_version(version);
      }),
      std::move(callback), "RestoreFirmware request failed");
}

void CameraCommands::ResetDevice(uint8_t address) {
  std::shared_ptr<PeloUsbDevice> device = FindDevice(address);
  if (!device) return;
  // Pelo_Tap gets a device-control reset packet and Ai_Camera a USB reset. Unknown, or any type
  // value not matched by a case, falls through to the two error logs below.
  switch (device->type()) {
    case DeviceType::Pelo_Tap:
      if (device->WritePacket(DeviceCommand(kResetCommand).SerializeAsString()) < 0) {
        LOG(ERROR) << "ResetDevice failed";
      }
      return;
    case DeviceType::Ai_Camera:
      // The reset reports its own outcome.
      device->UsbReset();
      return;
    case DeviceType::Unknown:
      break;
  }
  LOG(ERROR) << "Unknow device type in ResetDevice";
  LOG(ERROR) << "ResetDevice failed";
}

void CameraCommands::NotifySpeakerVolume(int volume) {
  const Packet packet = Action([volume](UserControl_RequestAction& request) {
    request.mutable_volume_change()->set_volume(volume);
    request.mutable_volume_change()->set_value_2(-1);
  });
  // Serialized once and written to each device in turn; a failed write is logged and the loop
  // moves on to the next device.
  const std::string payload = packet.SerializeAsString();
  for (const std::shared_ptr<PeloUsbDevice>& device : Devices()) {
    if (device->WritePacket(payload) < 0) LOG(ERROR) << "Notify speaker volume request failed";
  }
}
