#include "pelo_usb_device_handle.h"

#include <base/location.h>
#include <base/logging.h>

// Until the camera commands are attached: sync methods log and reply, async ones release their
// response unanswered (the caller gets the generic failure).

namespace {

const char* BoolName(bool value) { return value ? "true" : "false"; }

}  // namespace

PeloUsbDeviceHandle::PeloUsbDeviceHandle(const scoped_refptr<dbus::Bus>& bus) : bus_(bus) {
  weak_this_ = weak_factory_.GetWeakPtr();
  auto status_changed =
      DeviceStatusCallback([this](DeviceStatus status, DeviceType type, uint8_t address) {
        OnDeviceStatusChanged(status, type, address);
      });
  wrapper_ = std::make_unique<LibusbWrapper>(status_changed);
  dbus_object_ = std::make_unique<brillo::dbus_utils::DBusObject>(nullptr, bus_,
                                                                  dbus::ObjectPath(kObjectPath));
  power_manager_client_ = std::make_unique<PowerManagerClient>(bus_);
  wrapper_->RegisterHotplug(status_changed);
  power_manager_client_->AddObserver(this);
}

PeloUsbDeviceHandle::~PeloUsbDeviceHandle() = default;

void PeloUsbDeviceHandle::RegisterAsync(
    brillo::dbus_utils::DBusObject::CompletionAction completion_callback) {
  adaptor_.RegisterWithDBusObject(dbus_object_.get());
  dbus_object_->RegisterAsync(std::move(completion_callback));
}

void PeloUsbDeviceHandle::ExportLog(uint8_t) { LOG(INFO) << "fetching for device syslog."; }

void PeloUsbDeviceHandle::UpdateFirmware(const std::string& in_firmware_path, uint8_t) {
  LOG(INFO) << "update firmware path " << in_firmware_path;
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

void PeloUsbDeviceHandle::SkipUpgrade(uint8_t) { LOG(INFO) << "SkipUpgrade, address = "; }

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
  // The adaptor is touched on the bus's thread only; one runner keeps the signals in order.
  auto weak = weak_this_;
  std::string status_name = DeviceStatusName(status);
  std::string type_name = DeviceTypeName(type);
  bus_->GetOriginTaskRunner()->PostTask(FROM_HERE, base::OnceClosure([=] {
                                          if (weak)
                                            weak->adaptor_.SendDeviceStatusChangedSignal(
                                                status_name, type_name, address);
                                        }));
}
