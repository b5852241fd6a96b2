/*
 * Exposes the camera daemon's D-Bus methods and signals, forwarding each method by camera address
 * to the LibusbWrapper and turning the USB layer's reports into bus signals. Queries answer
 * asynchronously: ReplyOr and ReplyOrUsbError move the D-Bus response into a request callback that
 * decodes the camera's payload and returns either the decoded values or the method's failure
 * values or error. Reports arrive on the USB layer's runners and reach the adaptor only through
 * OnBus, which posts them to the bus's origin runner behind a weak pointer. The constructor wires
 * every wrapper callback to this object; RegisterAsync must then run to export the object.
 * Shutdown drops the power manager client and the wrapper, and from then on every method finds
 * wrapper_ null and does nothing.
 */
#include "pelo_usb_device_handle.h"

#include <base/location.h>
#include <base/logging.h>

#include <iterator>

#include <tuple>
#include <type_traits>
#include <utility>

#include "firmware_update.h"
#include "pelo_usb.pb.h"
#include "reply_decoders.h"

namespace {

using brillo::dbus_utils::DBusMethodResponse;

// Spelled out for the log lines of the enable and set methods.
const char* BoolName(bool value) { return value ? "true" : "false"; }

// Tells a decoder that yields several values packed as a std::tuple apart from one that yields a
// single value, so ReturnValues knows whether to spread the result.
template <typename T>
struct IsTuple : std::false_type {};
template <typename... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

// A tuple is unpacked into separate Return arguments. For example, a PTZ decoder's tuple of three
// doubles becomes Return(pan, tilt, zoom), while an int32_t result is passed on unchanged.
template <typename Response, typename Values>
void ReturnValues(Response& response, const Values& values) {
  if constexpr (IsTuple<Values>::value) {
    std::apply([&](const auto&... v) { response.Return(v...); }, values);
  } else {
    response.Return(values);
  }
}

// The reply of a query: the decoded values, or the method's failure values. Whatever ends the
// request (the answer, its time-out, the camera going) runs this exactly once; a request that
// never started releases it unrun, and the response then answers with the generic failure.
template <typename... Types, typename Decode, typename... Failure>
CameraCommands::ResponseCallback ReplyOr(std::unique_ptr<DBusMethodResponse<Types...>> response,
                                         Decode decode, Failure... failure) {
  // The callback owns the response and a copy of each failure value, so both stay alive until the
  // request ends, however long after this method returns.
  return CameraCommands::ResponseCallback(
      [response = std::move(response), decode, failure...](const std::string& payload) mutable {
        // The decoder's result is tested for emptiness. The empty payload delivered on a time-out
        // or on the camera's removal takes the failure branch, as does any reply the decoder
        // cannot use.
        if (auto values = decode(payload)) {
          ReturnValues(*response, *values);
        } else {
          // The failure values are fixed at each call site, for example -1.0 three times for the
          // PTZ query and five empty strings for pairing.
          response->Return(failure...);
        }
      });
}

// The same for the two queries that answer an unusable reply with the USB error.
template <typename... Types, typename Decode>
CameraCommands::ResponseCallback ReplyOrUsbError(
    std::unique_ptr<DBusMethodResponse<Types...>> response, Decode decode) {
  return CameraCommands::ResponseCallback(
      [response = std::move(response), decode](const std::string& payload) mutable {
        if (auto values = decode(payload)) {
          ReturnValues(*response, *values);
        } else {
          // Instead of failure values, the caller gets a D-Bus error in the AiCameraDBusDomain, so
          // no partial values are ever returned for these two queries.
          response->ReplyWithError(FROM_HERE, "AiCameraDBusDomain", "-5", "USB I/O error");
        }
      });
}

}  // namespace

// Maps a camera's event number to the name sent in the device-event signal. For example, 0 gives
// "standby" and 10 gives "critical_thermal_reboot", while 8 and 9 map to "unknown".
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
  // The range check means that any number outside 0..10, such as -1 or 11, also yields "unknown"
  // instead of reading past the table.
  if (event < 0 || event >= static_cast<int>(std::size(kNames))) return "unknown";
  return kNames[event];
}

PeloUsbDeviceHandle::PeloUsbDeviceHandle(const scoped_refptr<dbus::Bus>& bus) : bus_(bus) {
  // The same status callback goes both to the wrapper's constructor and to hotplug registration,
  // so every status change ends up in OnDeviceStatusChanged. Each callback captures the raw this
  // pointer, which is why the destructor stops reporting first.
  auto status_changed =
      DeviceStatusCallback([this](DeviceStatus status, DeviceType type, uint8_t address) {
        OnDeviceStatusChanged(status, type, address);
      });
  wrapper_ = std::make_unique<LibusbWrapper>(status_changed);
  // The object is created with no object manager, at the daemon's fixed object path; it is only
  // exported later, by RegisterAsync.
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
  wrapper_->SetLogExportedCallback(LogExportedCallback(
      [this](const std::string& path, uint8_t address) { OnLogExported(path, address); }));
  // Registration comes last, once the wrapper that the HDMI volume handlers forward to already
  // exists.
  power_manager_client_->AddObserver(this);
}

PeloUsbDeviceHandle::~PeloUsbDeviceHandle() {
  // The USB layer reports from its own runners; those reports use this object, so they end
  // before any member goes. The members then go in the order the daemon is defined by.
  if (wrapper_) wrapper_->StopReporting();
}

void PeloUsbDeviceHandle::Shutdown() {
  // The power manager client goes first, before the wrapper. A second call resets an already empty
  // client and then returns at the null check.
  power_manager_client_.reset();
  if (!wrapper_) return;
  // Ends every request still waiting (their callers get the failure values, posted to this
  // thread), then waits for the cameras to close.
  wrapper_->StopReporting();
  // From here on, wrapper_ is null, and every D-Bus method and volume handler returns early.
  wrapper_.reset();
}

void PeloUsbDeviceHandle::RegisterAsync(
    brillo::dbus_utils::DBusObject::CompletionAction completion_callback) {
  adaptor_.RegisterWithDBusObject(dbus_object_.get());
  // The adaptor's methods are attached before the object is exported, so the export includes them.
  dbus_object_->RegisterAsync(std::move(completion_callback));
}

// After Shutdown, calls still arriving find no cameras: sync ones do nothing, async ones get the
// generic failure as their response goes unanswered.

void PeloUsbDeviceHandle::ExportLog(uint8_t in_address) {
  LOG(INFO) << "fetching for device syslog.";
  if (wrapper_) wrapper_->GetCameraLog(in_address);
}

void PeloUsbDeviceHandle::UpdateFirmware(dbus::Message* message,
                                         const std::string& in_firmware_path, uint8_t in_address) {
  LOG(INFO) << "update firmware path " << in_firmware_path;
  // Nothing is read from the message after Shutdown; the call is simply dropped.
  if (!wrapper_) return;
  // The daemon reads and deletes the file as root; the caller's own rights decide whether it may.
  std::optional<uid_t> caller = message ? message->GetSenderUid() : std::nullopt;
  wrapper_->UpdateCameraFirmware(in_address, in_firmware_path,
                                 caller.value_or(FirmwareImage::kUnknownCaller));
}

void PeloUsbDeviceHandle::ResetDevice(uint8_t in_address) {
  LOG(INFO) << "ResetDevice: address=" << static_cast<int>(in_address);
  if (wrapper_) wrapper_->ResetDevice(in_address);
}

// Re-sends the Connected signal for each attached device of the named type: once per device, or
// not at all when none is attached.
void PeloUsbDeviceHandle::NotifyCurrentConnectingDevice(const std::string& in_type) {
  DeviceType type = DeviceTypeFromName(in_type);
  // Only the exact names "Pelo_Tap" and "Ai_Camera" pass. Any other name is logged and ignored,
  // even before the wrapper is checked.
  if (type == DeviceType::Unknown) {
    LOG(ERROR) << "NotifyCurrentConnectingDevice unknown type " << in_type;
    return;
  }
  if (!wrapper_) return;
  for (const auto& device : wrapper_->Devices()) {
    if (device->type() != type) continue;
    const uint8_t address = device->address();
    LOG(INFO) << "NotifyCurrentConnectingDevice address=" << static_cast<int>(address)
              << " type=" << in_type;
    adaptor_.SendDeviceStatusChangedSignal(DeviceStatusName(DeviceStatus::Connected), in_type,
                                           address);
  }
}

void PeloUsbDeviceHandle::GetCameras(std::vector<uint8_t>* out_addresses,
                                     std::vector<std::string>* out_types) {
  // Both outputs are cleared and then filled in the same loop, so entry i of each belongs to the
  // same device. Both are empty after Shutdown.
  out_addresses->clear();
  out_types->clear();
  if (!wrapper_) return;
  for (const auto& device : wrapper_->Devices()) {
    out_addresses->push_back(device->address());
    out_types->push_back(DeviceTypeName(device->type()));
    LOG(INFO) << "Camera address=" << static_cast<int>(device->address())
              << " type=" << DeviceTypeName(device->type());
  }
}

void PeloUsbDeviceHandle::GetCameraInfo(
    std::unique_ptr<
        DBusMethodResponse<std::string, std::string, std::string, std::string, std::string>>
        response,
    uint8_t in_address) {
  if (!wrapper_) return;
  wrapper_->GetCameraInfo(in_address,
                          ReplyOrUsbError(std::move(response), reply_decoders::DecodeCameraInfo));
}

void PeloUsbDeviceHandle::GetWorkMode(std::unique_ptr<DBusMethodResponse<std::string>> response,
                                      uint8_t in_address) {
  if (!wrapper_) return;
  wrapper_->GetWorkMode(in_address,
                        ReplyOrUsbError(std::move(response), reply_decoders::DecodeWorkMode));
}

void PeloUsbDeviceHandle::GetPtzStatus(
    std::unique_ptr<DBusMethodResponse<double, double, double>> response, uint8_t in_address) {
  if (!wrapper_) return;
  // The PTZ query answers with three -1.0 values when the camera gives no usable reply.
  wrapper_->GetPtzStatus(
      in_address, ReplyOr(std::move(response), reply_decoders::DecodePtzStatus, -1.0, -1.0, -1.0));
}

void PeloUsbDeviceHandle::GetHdrStatus(std::unique_ptr<DBusMethodResponse<int32_t>> response,
                                       uint8_t in_address) {
  if (!wrapper_) return;
  wrapper_->GetHdrStatus(in_address,
                         ReplyOr(std::move(response), reply_decoders::DecodeHdrStatus, 0));
}

void PeloUsbDeviceHandle::SetPtzStatus(uint8_t in_address, double in_pan, double in_tilt,
                                       double in_zoom) {
  LOG(INFO) << "SetPtzStatus pan=" << in_pan << " tilt=" << in_tilt << " zoom=" << in_zoom
            << " address=" << static_cast<int>(in_address);
  if (wrapper_) wrapper_->SetPtzStatus(in_address, in_pan, in_tilt, in_zoom);
}

void PeloUsbDeviceHandle::SetAecStatus(uint8_t in_address, bool in_enable) {
  LOG(INFO) << "SetAecStatus enable = " << BoolName(in_enable);
  if (wrapper_) wrapper_->SetAecStatus(in_address, in_enable);
}

void PeloUsbDeviceHandle::SetHdrStatus(uint8_t in_address, int32_t in_hdr) {
  LOG(INFO) << "SetHdrStatus hdr = " << in_hdr;
  if (wrapper_) wrapper_->SetHdrStatus(in_address, in_hdr);
}

void PeloUsbDeviceHandle::SyncSystemTime(uint8_t in_address) {
  LOG(INFO) << "SyncSystemTime: address=" << static_cast<int>(in_address);
  if (wrapper_) wrapper_->SyncSystemTime(in_address);
}

void PeloUsbDeviceHandle::EnableAutoFraming(uint8_t in_address, bool in_enable) {
  LOG(INFO) << "EnableAutoFraming: address=" << static_cast<int>(in_address)
            << " enable=" << BoolName(in_enable);
  if (wrapper_) wrapper_->EnableAutoFraming(in_address, in_enable);
}

void PeloUsbDeviceHandle::EnableGalleryView(uint8_t in_address, bool in_enable) {
  LOG(INFO) << "EnableGalleryView: address=" << static_cast<int>(in_address)
            << " enable=" << BoolName(in_enable);
  if (wrapper_) wrapper_->EnableGalleryView(in_address, in_enable);
}

void PeloUsbDeviceHandle::EnableManualMode(uint8_t in_address, bool in_enable) {
  LOG(INFO) << "EnableManualMode: address=" << static_cast<int>(in_address)
            << " enable=" << BoolName(in_enable);
  if (wrapper_) wrapper_->EnableManualMode(in_address, in_enable);
}

void PeloUsbDeviceHandle::SetPairInfo(
    std::unique_ptr<
        DBusMethodResponse<std::string, std::string, std::string, std::string, std::string>>
        response,
    uint8_t in_address, const std::string& in_bt_mac, const std::string& in_ssid,
    const std::string& in_pwd, const std::string& in_host_ip, const std::string& in_client_ip,
    const std::string& in_os_version, const std::string& in_p2p_mac,
    const std::string& in_p2p_listen_freq) {
  if (!wrapper_) return;
  // The eight strings are copied into one PairInfo message. The wrapper sends that message, and
  // the decoded reply returns five strings.
  CameraCommands::PairInfo info;
  info.set_bt_mac(in_bt_mac);
  info.set_ssid(in_ssid);
  info.set_pwd(in_pwd);
  info.set_host_ip(in_host_ip);
  info.set_client_ip(in_client_ip);
  info.set_os_version(in_os_version);
  info.set_p2p_mac(in_p2p_mac);
  info.set_p2p_listen_freq(in_p2p_listen_freq);
  wrapper_->SetPairInfo(in_address, info,
                        ReplyOr(std::move(response), reply_decoders::DecodePairInfo, std::string(),
                                std::string(), std::string(), std::string(), std::string()));
}

void PeloUsbDeviceHandle::GetAutoUpgradeStatus(
    std::unique_ptr<DBusMethodResponse<int32_t>> response, uint8_t in_address) {
  if (!wrapper_) return;
  wrapper_->GetAutoUpgradeStatus(
      in_address, ReplyOr(std::move(response), reply_decoders::DecodeAutoUpgradeStatus, 0));
}

void PeloUsbDeviceHandle::SetAutoUpgradeStatus(uint8_t in_address, bool in_enable) {
  LOG(INFO) << "SetAutoUpgradeStatus enable = " << BoolName(in_enable);
  if (wrapper_) wrapper_->SetAutoUpgradeStatus(in_address, in_enable);
}

void PeloUsbDeviceHandle::GetDontRemindUpdateStatus(
    std::unique_ptr<DBusMethodResponse<int32_t>> response, uint8_t in_address) {
  if (!wrapper_) return;
  wrapper_->GetDontRemindUpdateStatus(
      in_address, ReplyOr(std::move(response), reply_decoders::DecodeDontRemindUpdateStatus, 0));
}

void PeloUsbDeviceHandle::SetDontRemindUpdateStatus(uint8_t in_address, bool in_enable) {
  LOG(INFO) << "SetDontRemindUpdateStatus enable = " << BoolName(in_enable);
  if (wrapper_) wrapper_->SetDontRemindUpdateStatus(in_address, in_enable);
}

void PeloUsbDeviceHandle::GetCheckPairResult(std::unique_ptr<DBusMethodResponse<int32_t>> response,
                                             uint8_t in_address) {
  if (!wrapper_) return;
  // -1 is the failure value here. Per the device's request timing, this query waits up to 60 s
  // instead of 5 s before it fails.
  wrapper_->GetCheckPairResult(
      in_address, ReplyOr(std::move(response), reply_decoders::DecodeCheckPairResult, -1));
}

void PeloUsbDeviceHandle::ResetFactory(uint8_t in_address) {
  LOG(INFO) << "ResetFactory";
  if (wrapper_) wrapper_->ResetFactory(in_address);
}

void PeloUsbDeviceHandle::RestoreFirmware(std::unique_ptr<DBusMethodResponse<int32_t>> response,
                                          uint8_t in_address, const std::string& in_version) {
  LOG(INFO) << "RestoreFirmware, version = " << in_version;
  if (!wrapper_) return;
  // Like the pair-result query, a firmware restore gets the 60 s time-out, and it returns -1 when
  // no usable reply comes.
  wrapper_->RestoreFirmware(
      in_address, in_version,
      ReplyOr(std::move(response), reply_decoders::DecodeRestoreFirmware, -1));
}

void PeloUsbDeviceHandle::SkipUpgrade(uint8_t in_address) {
  LOG(INFO) << "SkipUpgrade, address = ";
  if (wrapper_) wrapper_->SkipUpgrade(in_address);
}

void PeloUsbDeviceHandle::OnHdmiVolumeChanged(int32_t volume) {
  LOG(INFO) << "OnHdmiVolumeChanged " << volume;
  // Every camera is told the new volume first. The value is then stored, and that stored value is
  // what a newly connected camera receives and what unmuting restores.
  if (wrapper_) wrapper_->NotifySpeakerVolume(volume);
  hdmi_volume_ = static_cast<uint32_t>(volume);
}

void PeloUsbDeviceHandle::OnHdmiVolumeMuted(bool muted) {
  LOG(INFO) << "OnHdmiVolumeMuted " << (muted ? 1 : 0);
  // The stored volume stays: unmuting sends it again.
  if (wrapper_) wrapper_->NotifySpeakerVolume(muted ? 0 : static_cast<int>(hdmi_volume_.load()));
}

void PeloUsbDeviceHandle::OnDeviceStatusChanged(DeviceStatus status, DeviceType type,
                                                uint8_t address) {
  LOG(INFO) << "OnDeviceStatusChanged status " << DeviceStatusName(status) << " address "
            << static_cast<int>(address);
  // The names are built here, on the reporting thread, and captured by value, because the signal
  // is sent later on the bus's thread.
  std::string status_name = DeviceStatusName(status);
  std::string type_name = DeviceTypeName(type);
  // Only a connecting Ai_Camera gets the follow-up volume and time sync. Taps and disconnections
  // produce only the signal.
  const bool new_camera = status == DeviceStatus::Connected && type == DeviceType::Ai_Camera;
  OnBus([=](PeloUsbDeviceHandle& self) {
    self.adaptor_.SendDeviceStatusChangedSignal(status_name, type_name, address);
    // The arrival is on the bus first; then the camera gets the speaker volume (every camera
    // does, as for any volume change) and the host's time.
    if (new_camera && self.wrapper_) {
      // The wrapper is read again inside the task, since a Shutdown between the post and the run
      // leaves it null.
      self.wrapper_->NotifySpeakerVolume(static_cast<int>(self.hdmi_volume_.load()));
      self.wrapper_->SyncSystemTime(address);
    }
  });
}

void PeloUsbDeviceHandle::OnDeviceReport(const std::string& payload, uint8_t address) {
  pelo_usb::pb::UsbEventPacket packet;
  // The payload is a serialized UsbEventPacket. Packets that fail to parse, or that carry no
  // device_control, are logged and produce no signal.
  if (!packet.ParseFromString(payload) || !packet.has_device_control()) {
    LOG(INFO) << "OnDeviceReport other messages(user_control, pcba etc.)";
    return;
  }
  const auto& control = packet.device_control();
  // A device_control packet that holds something other than an event is reported as event 0, so it
  // is named "standby".
  std::string name = DeviceEventName(
      control.control_case() == pelo_usb::pb::DeviceControl::kEvent ? control.event() : 0);
  OnBus(
      [=](PeloUsbDeviceHandle& self) { self.adaptor_.SendDeviceEventReportSignal(name, address); });
  LOG(INFO) << "OnDeviceReport message " << name;
}

void PeloUsbDeviceHandle::OnSystemTemperatureChanged(int temperature, uint8_t address) {
  LOG(INFO) << "OnSystemTemperatureChanged temp " << temperature << " address "
            << static_cast<int>(address);
  OnBus([=](PeloUsbDeviceHandle& self) {
    self.adaptor_.SendSystemTemperatureChangedSignal(temperature, address);
  });
}

void PeloUsbDeviceHandle::OnLogExported(const std::string& path, uint8_t address) {
  LOG(INFO) << "OnLogExported: exported path: " << path;
  OnBus([=](PeloUsbDeviceHandle& self) { self.adaptor_.SendLogExportedSignal(address, path); });
}

void PeloUsbDeviceHandle::OnUpdateStatusChanged(int status, uint8_t address, double progress) {
  // The status is converted to its name before the post, so the task carries only the string, the
  // address and the progress.
  std::string name = UpdateStatusName(status);
  OnBus([=](PeloUsbDeviceHandle& self) {
    self.adaptor_.SendUpdateStatusChangedSignal(name, address, progress);
  });
}

template <typename Task>
void PeloUsbDeviceHandle::OnBus(Task task) {
  // The adaptor is touched on the bus's thread only; one runner keeps the signals in order.
  auto weak = weak_factory_.GetWeakPtr();
  // The task is copied into the closure. If the handle is destroyed before the closure runs on the
  // bus's runner, the weak pointer is empty and the task is dropped without touching the adaptor.
  bus_->GetOriginTaskRunner()->PostTask(FROM_HERE, base::OnceClosure([weak, task] {
                                          if (weak) task(*weak);
                                        }));
}
