/*
 * Declares both sides of the device's D-Bus contract. PeloUsbDeviceInterfaceInterface has one pure
 * virtual per method, and PeloUsbDeviceInterfaceAdaptor takes an implementation and adds those
 * methods and five signals to a brillo DBusObject. Calls that arrive on the object reach the
 * implementation, and events go the other way through the Send...Signal methods. The adaptor keeps
 * only weak handles to the signal objects, which RegisterWithDBusObject fills in, so that call
 * must come first.
 */
#pragma once

// The service's D-Bus face: the methods of "ostrel.PeloUsbDeviceInterface" as an interface the
// device handle implements, and the adaptor that exports them on a D-Bus object and sends the
// interface's signals. Method dispatch and introspection come from the code sdbus-c++-xml2cpp
// generates from pelo_usb_device_interface.xml; this adaptor connects it to the handle.

#include <brillo/dbus/dbus_method_response.h>
#include <brillo/dbus/dbus_object.h>
#include <brillo/dbus/dbus_signal.h>
#include <dbus/message.h>
#include <dbus/object_path.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel {

// Sync methods reply when they return; async ones answer through their response object.
class PeloUsbDeviceInterfaceInterface {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~PeloUsbDeviceInterfaceInterface() = default;

  // The reply to this method carries no values, only completion. Here and in every method that
  // takes it, in_address names one device, in the same form as the addresses GetCameras returns.
  virtual void ExportLog(uint8_t in_address) = 0;
  // Gets the call itself: the firmware file is used with its sender's rights.
  virtual void UpdateFirmware(dbus::Message* message, const std::string& in_firmware_path,
                              uint8_t in_address) = 0;
  virtual void ResetDevice(uint8_t in_address) = 0;
  virtual void NotifyCurrentConnectingDevice(const std::string& in_type) = 0;
  // Both vectors are out-parameters that the implementation fills before it returns. They go back
  // as the reply's two values, in this order.
  virtual void GetCameras(std::vector<uint8_t>* out_addresses,
                          std::vector<std::string>* out_types) = 0;
  // Async: the implementation keeps the response object and later replies through it with five
  // strings. Returning from this method does not answer the caller.
  virtual void GetCameraInfo(std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<
                                 std::string, std::string, std::string, std::string, std::string>>
                                 response,
                             uint8_t in_address) = 0;
  virtual void GetWorkMode(
      std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<std::string>> response,
      uint8_t in_address) = 0;
  // Replies asynchronously with three doubles. SetPtzStatus takes the same three values under the
  // names pan, tilt and zoom.
  virtual void GetPtzStatus(
      std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<double, double, double>> response,
      uint8_t in_address) = 0;
  virtual void GetHdrStatus(
      std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>> response,
      uint8_t in_address) = 0;
  // There is no error out-parameter and the reply carries no value, so a setter like this cannot
  // report a device failure through its reply.
  virtual void SetPtzStatus(uint8_t in_address, double in_pan, double in_tilt, double in_zoom) = 0;
  virtual void SetAecStatus(uint8_t in_address, bool in_enable) = 0;
  virtual void SetHdrStatus(uint8_t in_address, int32_t in_hdr) = 0;
  virtual void SyncSystemTime(uint8_t in_address) = 0;
  virtual void EnableAutoFraming(uint8_t in_address, bool in_enable) = 0;
  virtual void EnableGalleryView(uint8_t in_address, bool in_enable) = 0;
  virtual void EnableManualMode(uint8_t in_address, bool in_enable) = 0;
  // Takes eight strings after the address and replies asynchronously with five strings, the same
  // reply shape as GetCameraInfo.
  virtual void SetPairInfo(std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<
                               std::string, std::string, std::string, std::string, std::string>>
                               response,
                           uint8_t in_address, const std::string& in_bt_mac,
                           const std::string& in_ssid, const std::string& in_pwd,
                           const std::string& in_host_ip, const std::string& in_client_ip,
                           const std::string& in_os_version, const std::string& in_p2p_mac,
                           const std::string& in_p2p_listen_freq) = 0;
  virtual void GetAutoUpgradeStatus(
      std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>> response,
      uint8_t in_address) = 0;
  virtual void SetAutoUpgradeStatus(uint8_t in_address, bool in_enable) = 0;
  virtual void GetDontRemindUpdateStatus(
      std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>> response,
      uint8_t in_address) = 0;
  virtual void SetDontRemindUpdateStatus(uint8_t in_address, bool in_enable) = 0;
  virtual void GetCheckPairResult(
      std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>> response,
      uint8_t in_address) = 0;
  virtual void ResetFactory(uint8_t in_address) = 0;
  // Async, unlike ResetFactory and SkipUpgrade: the int32_t result goes out only when the
  // implementation passes it to the response.
  virtual void RestoreFirmware(
      std::unique_ptr<brillo::dbus_utils::DBusMethodResponse<int32_t>> response, uint8_t in_address,
      const std::string& in_version) = 0;
  virtual void SkipUpgrade(uint8_t in_address) = 0;
};

// Holds no device state of its own. It only connects an implementation to a DBusObject and emits
// that interface's signals.
class PeloUsbDeviceInterfaceAdaptor {
 public:
  // The interface name under which the methods and signals are registered; clients must use the
  // same string.
  static constexpr char kInterfaceName[] = "ostrel.PeloUsbDeviceInterface";

  // Stores the raw pointer without taking ownership, so the implementation must outlive the
  // adaptor.
  explicit PeloUsbDeviceInterfaceAdaptor(PeloUsbDeviceInterfaceInterface* interface);
  ~PeloUsbDeviceInterfaceAdaptor();
  PeloUsbDeviceInterfaceAdaptor(const PeloUsbDeviceInterfaceAdaptor&) = delete;
  PeloUsbDeviceInterfaceAdaptor& operator=(const PeloUsbDeviceInterfaceAdaptor&) = delete;

  // Adds the interface's methods and signals to object (before the object is registered).
  void RegisterWithDBusObject(brillo::dbus_utils::DBusObject* object);

  // From any thread. Nothing is sent before RegisterWithDBusObject or after the object is gone.
  void SendDeviceStatusChangedSignal(const std::string& in_status, const std::string& in_type,
                                     uint8_t in_address);
  // Each Send...Signal passes its arguments in the order of its signal's declared type.
  void SendDeviceEventReportSignal(const std::string& in_event, uint8_t in_address);
  void SendSystemTemperatureChangedSignal(int32_t in_temperature, uint8_t in_address);
  // Here the address comes first, unlike in the other signals. The argument order is part of the
  // signal's D-Bus signature, so it cannot be changed on one side alone.
  void SendLogExportedSignal(uint8_t in_address, const std::string& in_path);
  void SendUpdateStatusChangedSignal(const std::string& in_status, uint8_t in_address,
                                     double in_progress);

 private:
  // Defined elsewhere and held only through bridge_, so this header needs no complete type for it.
  class Bridge;

  PeloUsbDeviceInterfaceInterface* interface_;
  // Owned by the adaptor and destroyed with it.
  std::unique_ptr<Bridge> bridge_;
  // Weak, so these handles never keep a signal alive. A send must lock the handle first, and it
  // finds nothing once the signal has gone.
  std::weak_ptr<brillo::dbus_utils::DBusSignal<std::string, std::string, uint8_t>>
      signal_DeviceStatusChanged_;
  std::weak_ptr<brillo::dbus_utils::DBusSignal<std::string, uint8_t>> signal_DeviceEventReport_;
  std::weak_ptr<brillo::dbus_utils::DBusSignal<int32_t, uint8_t>> signal_SystemTemperatureChanged_;
  std::weak_ptr<brillo::dbus_utils::DBusSignal<uint8_t, std::string>> signal_LogExported_;
  std::weak_ptr<brillo::dbus_utils::DBusSignal<std::string, uint8_t, double>>
      signal_UpdateStatusChanged_;
};

}  // namespace ostrel
