#pragma once

// The daemon's object on the bus: "ostrel.PeloUsbDeviceInterface" at
// "/ostrel/PeloUsbDeviceService", and the observer of the host's HDMI volume.

#include <base/memory/scoped_refptr.h>
#include <base/memory/weak_ptr.h>
#include <brillo/dbus/dbus_method_response.h>
#include <brillo/dbus/dbus_object.h>
#include <dbus/bus.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbus_client/power_manager_client.h"
#include "libusb_wrapper.h"
#include "pelo_usb_device_adaptor.h"

// The name of a device event code, as DeviceEventReport carries it.
const char* DeviceEventName(int event);

class PeloUsbDeviceHandle : public ostrel::PeloUsbDeviceInterfaceInterface,
                            public PowerManagerClient::Observer {
 public:
  static constexpr char kObjectPath[] = "/ostrel/PeloUsbDeviceService";

  explicit PeloUsbDeviceHandle(const scoped_refptr<dbus::Bus>& bus);
  ~PeloUsbDeviceHandle() override;
  PeloUsbDeviceHandle(const PeloUsbDeviceHandle&) = delete;
  PeloUsbDeviceHandle& operator=(const PeloUsbDeviceHandle&) = delete;

  // Ends the cameras' requests, so that their callers are answered (with the failure values)
  // while the object they called still exists, and releases the power-manager client and the
  // USB layer. Method calls after this find no camera.
  void Shutdown();

  // Exports the interface; completion_callback learns whether the object is on the bus.
  void RegisterAsync(brillo::dbus_utils::DBusObject::CompletionAction completion_callback);

  uint32_t hdmi_volume() const { return hdmi_volume_; }

  // ostrel::PeloUsbDeviceInterfaceInterface
  void ExportLog(uint8_t in_address) override;
  void UpdateFirmware(dbus::Message* message, const std::string& in_firmware_path,
                      uint8_t in_address) override;
  void ResetDevice(uint8_t in_address) override;
  void NotifyCurrentConnectingDevice(const std::string& in_type) override;
  void GetCameras(std::vector<uint8_t>* out_addresses,
                  std::vector<std::string>* out_types) override;
  void GetCameraInfo(std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<
                         std::string, std::string, std::string, std::string, std::string>>
                         response,
                     uint8_t in_address) override;
  void GetWorkMode(std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<std::string>> response,
                   uint8_t in_address) override;
  void GetPtzStatus(
      std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<double, double, double>> response,
      uint8_t in_address) override;
  void GetHdrStatus(std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>> response,
                    uint8_t in_address) override;
  void SetPtzStatus(uint8_t in_address, double in_pan, double in_tilt, double in_zoom) override;
  void SetAecStatus(uint8_t in_address, bool in_enable) override;
  void SetHdrStatus(uint8_t in_address, int32_t in_hdr) override;
  void SyncSystemTime(uint8_t in_address) override;
  void EnableAutoFraming(uint8_t in_address, bool in_enable) override;
  void EnableGalleryView(uint8_t in_address, bool in_enable) override;
  void EnableManualMode(uint8_t in_address, bool in_enable) override;
  void SetPairInfo(std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<
                       std::string, std::string, std::string, std::string, std::string>>
                       response,
                   uint8_t in_address, const std::string& in_bt_mac, const std::string& in_ssid,
                   const std::string& in_pwd, const std::string& in_host_ip,
                   const std::string& in_client_ip, const std::string& in_os_version,
                   const std::string& in_p2p_mac, const std::string& in_p2p_listen_freq) override;
  void GetAutoUpgradeStatus(
      std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>> response,
      uint8_t in_address) override;
  void SetAutoUpgradeStatus(uint8_t in_address, bool in_enable) override;
  void GetDontRemindUpdateStatus(
      std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>> response,
      uint8_t in_address) override;
  void SetDontRemindUpdateStatus(uint8_t in_address, bool in_enable) override;
  void GetCheckPairResult(std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>> response,
                          uint8_t in_address) override;
  void ResetFactory(uint8_t in_address) override;
  void RestoreFirmware(std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>> response,
                       uint8_t in_address, const std::string& in_version) override;
  void SkipUpgrade(uint8_t in_address) override;

  // PowerManagerClient::Observer
  void OnHdmiVolumeChanged(int32_t volume) override;
  void OnHdmiVolumeMuted(bool muted) override;

  // USB layer: a camera or tap came or went (runs on the wrapper's runner).
  void OnDeviceStatusChanged(DeviceStatus status, DeviceType type, uint8_t address);
  // USB layer: a camera reported a device event (the whole packet) or its temperature.
  void OnDeviceReport(const std::string& payload, uint8_t address);
  void OnSystemTemperatureChanged(int temperature, uint8_t address);
  // USB layer: a camera's firmware update moved on (status, fraction of the image sent).
  void OnUpdateStatusChanged(int status, uint8_t address, double progress);
  // USB layer: a camera's log was exported to `path`.
  void OnLogExported(const std::string& path, uint8_t address);

 private:
  // Destroyed in reverse order: the power-manager client, the D-Bus object, the USB layer, the
  // adaptor, the bus.
  scoped_refptr<dbus::Bus> bus_;
  ostrel::PeloUsbDeviceInterfaceAdaptor adaptor_{this};
  std::unique_ptr<LibusbWrapper> wrapper_;
  std::unique_ptr<brillo::dbus_utils::DBusObject> dbus_object_;
  std::unique_ptr<PowerManagerClient> power_manager_client_;
  // Written on the main thread, read from the USB runners.
  std::atomic<uint32_t> hdmi_volume_{0};
  // Runs task(*this) on the bus's thread, where the handle dies, unless it is gone by then.
  template <typename Task>
  void OnBus(Task task);
  base::WeakPtrFactory<PeloUsbDeviceHandle> weak_factory_{this};
};
