#include "pelo_usb_device_handle.h"

#include <base/location.h>
#include <base/logging.h>

#include <iterator>

#include "firmware_update.h"
#include "pelo_usb.pb.h"

// Until the camera commands are attached: sync methods log and reply, async ones release their
// response unanswered (the caller gets the generic failure).

namespace {

const char* BoolName(bool value) { return value ? "true" : "false"; }

}  // namespace

const char* DeviceEventName(int event) {
  static const char* const kNames[] = {"standby",
                                       "audio_start",
                                       "audio_stop",
                                       "video_start",
                                       "video_stop",
                                       "audio_exiting",
                                       "video_exiting",
                                       "isp_crash",
                                       "unknown",
                                       "unknown",
                                       "critical_thermal_reboot"};
  if (event < 0 || event >= static_cast<int>(std::size(kNames))) return "unknown";
  return kNames[event];
}

PeloUsbDeviceHandle::PeloUsbDeviceHandle(const scoped_refptr<dbus::Bus>& bus) : bus_(bus) {
  auto status_changed =
      DeviceStatusCallback([this](DeviceStatus status, DeviceType type, uint8_t address) {
        OnDeviceStatusChanged(status, type, address);
      });
  wrapper_ = std::make_unique<LibusbWrapper>(status_changed);
  dbus_object_ = std::make_unique<brillo::dbus_utils::DBusObject>(nullptr, bus_,
                                                                  dbus::ObjectPath(kObjectPath));
  power_manager_client_ = std::make_unique<PowerManagerClient>(bus_);
  wrapper_->RegisterHotplug(status_changed);
  wrapper_->SetDeviceReportCallback(DeviceReportCallback(
      [this](const std::string& payload, uint8_t address) { OnDeviceReport(payload, address); }));
  wrapper_->SetUpdateStatusCallback(
      UpdateStatusCallback([this](int status, uint8_t address, double progress) {
        OnUpdateStatusChanged(status, address, progress);
      }));
  wrapper_->SetTemperatureCallback(TemperatureCallback([this](int temperature, uint8_t address) {
    OnSystemTemperatureChanged(temperature, address);
  }));
  power_manager_client_->AddObserver(this);
}

PeloUsbDeviceHandle::~PeloUsbDeviceHandle() {
  // The USB layer reports from its own runners; those reports use this object, so they end
  // before any member goes. The members then go in the order the daemon is defined by.
  wrapper_->StopReporting();
}

void PeloUsbDeviceHandle::RegisterAsync(
    brillo::dbus_utils::DBusObject::CompletionAction completion_callback) {
  adaptor_.RegisterWithDBusObject(dbus_object_.get());
  dbus_object_->RegisterAsync(std::move(completion_callback));
}

void PeloUsbDeviceHandle::ExportLog(uint8_t) { LOG(INFO) << "fetching for device syslog."; }

void PeloUsbDeviceHandle::UpdateFirmware(dbus::Message* message,
                                         const std::string& in_firmware_path, uint8_t in_address) {
  LOG(INFO) << "update firmware path " << in_firmware_path;
  // The daemon reads and deletes the file as root; the caller's own rights decide whether it may.
  std::optional<uid_t> caller = message ? message->GetSenderUid() : std::nullopt;
  wrapper_->UpdateCameraFirmware(in_address, in_firmware_path,
                                 caller.value_or(FirmwareImage::kUnknownCaller));
}

void PeloUsbDeviceHandle::ResetDevice(uint8_t in_address) {
  LOG(INFO) << "ResetDevice: address=" << static_cast<int>(in_address);
}

void PeloUsbDeviceHandle::NotifyCurrentConnectingDevice(const std::string& in_type) {
  if (in_type != "Ai_Camera" && in_type != "Pelo_Tap") {
    LOG(ERROR) << "NotifyCurrentConnectingDevice unknown type " << in_type;
  }
}

void PeloUsbDeviceHandle::GetCameras(std::vector<uint8_t>* out_addresses,
                                     std::vector<std::string>* out_types) {
  out_addresses->clear();
  out_types->clear();
  for (const auto& device : wrapper_->Devices()) {
    out_addresses->push_back(device->address());
    out_types->push_back(DeviceTypeName(device->type()));
    LOG(INFO) << "Camera address=" << static_cast<int>(device->address())
              << " type=" << DeviceTypeName(device->type());
  }
}

void PeloUsbDeviceHandle::GetCameraInfo(
    std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<std::string, std::string, std::string,
                                                           std::string, std::string>>,
    uint8_t) {}

void PeloUsbDeviceHandle::GetWorkMode(
    std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<std::string>>, uint8_t) {}

void PeloUsbDeviceHandle::GetPtzStatus(
    std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<double, double, double>>, uint8_t) {}

void PeloUsbDeviceHandle::GetHdrStatus(
    std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>>, uint8_t) {}

void PeloUsbDeviceHandle::SetPtzStatus(uint8_t in_address, double in_pan, double in_tilt,
                                       double in_zoom) {
  LOG(INFO) << "SetPtzStatus pan=" << in_pan << " tilt=" << in_tilt << " zoom=" << in_zoom
            << " address=" << static_cast<int>(in_address);
}

void PeloUsbDeviceHandle::SetAecStatus(uint8_t, bool in_enable) {
  LOG(INFO) << "SetAecStatus enable = " << BoolName(in_enable);
}

void PeloUsbDeviceHandle::SetHdrStatus(uint8_t, int32_t in_hdr) {
  LOG(INFO) << "SetHdrStatus hdr = " << in_hdr;
}

void PeloUsbDeviceHandle::SyncSystemTime(uint8_t in_address) {
  LOG(INFO) << "SyncSystemTime: address=" << static_cast<int>(in_address);
}

void PeloUsbDeviceHandle::EnableAutoFraming(uint8_t in_address, bool in_enable) {
  LOG(INFO) << "EnableAutoFraming: address=" << static_cast<int>(in_address)
            << " enable=" << BoolName(in_enable);
}

void PeloUsbDeviceHandle::EnableGalleryView(uint8_t in_address, bool in_enable) {
  LOG(INFO) << "EnableGalleryView: address=" << static_cast<int>(in_address)
            << " enable=" << BoolName(in_enable);
}

void PeloUsbDeviceHandle::EnableManualMode(uint8_t in_address, bool in_enable) {
  LOG(INFO) << "EnableManualMode: address=" << static_cast<int>(in_address)
            << " enable=" << BoolName(in_enable);
}

void PeloUsbDeviceHandle::SetPairInfo(
    std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<std::string, std::string, std::string,
                                                           std::string, std::string>>,
    uint8_t, const std::string&, const std::string&, const std::string&, const std::string&,
    const std::string&, const std::string&, const std::string&, const std::string&) {}

void PeloUsbDeviceHandle::GetAutoUpgradeStatus(
    std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>>, uint8_t) {}

void PeloUsbDeviceHandle::SetAutoUpgradeStatus(uint8_t, bool in_enable) {
  LOG(INFO) << "SetAutoUpgradeStatus enable = " << BoolName(in_enable);
}

void PeloUsbDeviceHandle::GetDontRemindUpdateStatus(
    std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>>, uint8_t) {}

void PeloUsbDeviceHandle::SetDontRemindUpdateStatus(uint8_t, bool in_enable) {
  LOG(INFO) << "SetDontRemindUpdateStatus enable = " << BoolName(in_enable);
}

void PeloUsbDeviceHandle::GetCheckPairResult(
    std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>>, uint8_t) {}

void PeloUsbDeviceHandle::ResetFactory(uint8_t) { LOG(INFO) << "ResetFactory"; }

void PeloUsbDeviceHandle::RestoreFirmware(
    std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>>, uint8_t,
    const std::string& in_version) {
  LOG(INFO) << "RestoreFirmware, version = " << in_version;
}

void PeloUsbDeviceHandle::SkipUpgrade(uint8_t in_address) {
  LOG(INFO) << "SkipUpgrade, address = ";
  wrapper_->SkipUpgrade(in_address);
}

void PeloUsbDeviceHandle::OnHdmiVolumeChanged(int32_t volume) {
  LOG(INFO) << "OnHdmiVolumeChanged " << volume;
  hdmi_volume_ = static_cast<uint32_t>(volume);
}

void PeloUsbDeviceHandle::OnHdmiVolumeMuted(bool muted) {
  LOG(INFO) << "OnHdmiVolumeMuted " << (muted ? 1 : 0);
}

void PeloUsbDeviceHandle::OnDeviceStatusChanged(DeviceStatus status, DeviceType type,
                                                uint8_t address) {
  LOG(INFO) << "OnDeviceStatusChanged status " << DeviceStatusName(status) << " address "
            << static_cast<int>(address);
  std::string status_name = DeviceStatusName(status);
  std::string type_name = DeviceTypeName(type);
  EmitOnBus([=](ostrel::PeloUsbDeviceInterfaceAdaptor& adaptor) {
    adaptor.SendDeviceStatusChangedSignal(status_name, type_name, address);
  });
}

void PeloUsbDeviceHandle::OnDeviceReport(const std::string& payload, uint8_t address) {
  pelo_usb::pb::UsbEventPacket packet;
  if (!packet.ParseFromString(payload) || !packet.has_device_control()) {
    LOG(INFO) << "OnDeviceReport other messages(user_control, pcba etc.)";
    return;
  }
  const auto& control = packet.device_control();
  std::string name = DeviceEventName(
      control.control_case() == pelo_usb::pb::DeviceControl::kEvent ? control.event() : 0);
  EmitOnBus([=](ostrel::PeloUsbDeviceInterfaceAdaptor& adaptor) {
    adaptor.SendDeviceEventReportSignal(name, address);
  });
  LOG(INFO) << "OnDeviceReport message " << name;
}

void PeloUsbDeviceHandle::OnSystemTemperatureChanged(int temperature, uint8_t address) {
  LOG(INFO) << "OnSystemTemperatureChanged temp " << temperature << " address "
            << static_cast<int>(address);
  EmitOnBus([=](ostrel::PeloUsbDeviceInterfaceAdaptor& adaptor) {
    adaptor.SendSystemTemperatureChangedSignal(temperature, address);
  });
}

void PeloUsbDeviceHandle::OnUpdateStatusChanged(int status, uint8_t address, double progress) {
  std::string name = UpdateStatusName(status);
  EmitOnBus([=](ostrel::PeloUsbDeviceInterfaceAdaptor& adaptor) {
    adaptor.SendUpdateStatusChangedSignal(name, address, progress);
  });
}

template <typename Send>
void PeloUsbDeviceHandle::EmitOnBus(Send send) {
  // The adaptor is touched on the bus's thread only; one runner keeps the signals in order.
  auto weak = weak_factory_.GetWeakPtr();
  bus_->GetOriginTaskRunner()->PostTask(FROM_HERE, base::OnceClosure([weak, send] {
                                          if (weak) send(weak->adaptor_);
                                        }));
}
