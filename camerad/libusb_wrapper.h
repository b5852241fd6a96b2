// The bottom of the daemon: the USB context and its event loop, recognition of the cameras and
// tap devices among everything plugged in, and the table of managed devices by bus address.
#ifndef CAMERAD_LIBUSB_WRAPPER_H_
#define CAMERAD_LIBUSB_WRAPPER_H_

#include <base/functional/callback.h>
#include <base/memory/weak_ptr.h>
#include <base/task/sequenced_task_runner.h>
#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

enum class DeviceType : int { Unknown = 0, Ai_Camera = 1, Pelo_Tap = 2 };
enum class DeviceStatus : int { Connected = 0, Disconnected = 1, DisconnectAll = 2, Unknown = 3 };

// Names used on D-Bus.
const char* DeviceTypeName(DeviceType type);
const char* DeviceStatusName(DeviceStatus status);
// Exactly "Pelo_Tap" or "Ai_Camera"; anything else is Unknown.
DeviceType DeviceTypeFromName(const std::string& name);

using DeviceStatusCallback =
    base::RepeatingCallback<void(DeviceStatus status, DeviceType type, uint8_t address)>;
using UpdateStatusCallback =
    base::RepeatingCallback<void(int status, uint8_t address, double progress)>;
using DeviceReportCallback =
    base::RepeatingCallback<void(const std::string& payload, uint8_t address)>;
using TemperatureCallback = base::RepeatingCallback<void(int temperature, uint8_t address)>;
using LogExportedCallback = base::RepeatingCallback<void(const std::string& path, uint8_t address)>;

// One managed camera or tap device.
class PeloUsbDevice {
 public:
  explicit PeloUsbDevice(libusb_device* device);
  ~PeloUsbDevice();
  PeloUsbDevice(const PeloUsbDevice&) = delete;
  PeloUsbDevice& operator=(const PeloUsbDevice&) = delete;

  // Opens the device, reads its identity and finds the bulk endpoints of its "System Controls"
  // interface. On failure the handle is closed again.
  bool Open();
  bool UsbReset();
  // Starts reading packets from the camera.
  void StartReadWorker();

  libusb_device* device() const { return device_; }
  libusb_device_handle* handle() const { return handle_; }
  const scoped_refptr<base::SequencedTaskRunner>& task_runner() const { return task_runner_; }
  uint16_t vendor_id() const { return vendor_id_; }
  uint16_t product_id() const { return product_id_; }
  uint8_t device_class() const { return device_class_; }
  uint8_t serial_index() const { return serial_index_; }
  uint8_t address() const { return address_; }
  uint8_t in_endpoint() const { return in_endpoint_; }
  uint8_t out_endpoint() const { return out_endpoint_; }
  const std::string& serial_number() const { return serial_number_; }
  DeviceType type() const { return type_; }
  void set_type(DeviceType type) { type_ = type; }

  // Forwarders to the wrapper, set at attach.
  DeviceReportCallback report_callback_;
  UpdateStatusCallback update_status_callback_;
  TemperatureCallback temperature_callback_;
  LogExportedCallback log_exported_callback_;

 private:
  libusb_device* device_;
  libusb_device_handle* handle_ = nullptr;
  scoped_refptr<base::SequencedTaskRunner> task_runner_;
  uint16_t vendor_id_ = 0;
  uint16_t product_id_ = 0;
  uint8_t device_class_ = 0xFF;
  uint8_t serial_index_ = 0;
  uint8_t address_ = 0;
  uint8_t in_endpoint_ = 0;
  uint8_t out_endpoint_ = 0;
  std::string serial_number_;
  DeviceType type_ = DeviceType::Unknown;

  base::WeakPtrFactory<PeloUsbDevice> weak_factory_{this};
};

class LibusbWrapper {
 public:
  explicit LibusbWrapper(DeviceStatusCallback status_callback);
  // Brings the event loop and every camera's work to rest before the USB context goes.
  ~LibusbWrapper();
  LibusbWrapper(const LibusbWrapper&) = delete;
  LibusbWrapper& operator=(const LibusbWrapper&) = delete;

  bool RegisterHotplug(DeviceStatusCallback status_callback);
  void SetUpdateStatusCallback(UpdateStatusCallback callback);
  void SetDeviceReportCallback(DeviceReportCallback callback);
  void SetTemperatureCallback(TemperatureCallback callback);
  void SetLogExportedCallback(LogExportedCallback callback);

  // The managed device at this bus address, kept alive for as long as the caller holds it; null
  // (with the error line) when there is none. Safe from any thread.
  std::shared_ptr<PeloUsbDevice> FindDevice(uint8_t address) const;
  // Every managed device, in the table's order. Safe from any thread.
  std::vector<std::shared_ptr<PeloUsbDevice>> Devices() const;

  libusb_context* context() const { return context_; }
  const scoped_refptr<base::SequencedTaskRunner>& task_runner() const { return task_runner_; }
  int log_export_address() const { return log_export_address_; }
  void set_log_export_address(int address) { log_export_address_ = address; }
  int log_export_type() const { return log_export_type_; }
  void set_log_export_type(int type) { log_export_type_ = type; }

  // Queues an arrival as a hot-plug event would (lets tests race one against the enumeration).
  void PostAttachForTesting(libusb_device* device, DeviceType type, bool notify);

 private:
  // Counts devices not yet deleted, so destruction can wait for their runners.
  struct DeviceTracker {
    std::mutex mutex;
    std::condition_variable released;
    int live = 0;
    void Add();
    void Release();
    void WaitForNone();
  };

  static int LIBUSB_CALL OnUsbHotPlugEvent(libusb_context* context, libusb_device* device,
                                           libusb_hotplug_event event, void* user_data);
  // Deletes the device on its own runner after the work already queued there.
  static void PrepareToDestructDevice(PeloUsbDevice* device,
                                      std::shared_ptr<DeviceTracker> tracker);

  void StartEventLoop();
  void Announce();
  void Enumerate();
  void HandleEvents();
  DeviceType Identify(libusb_device* device);
  // Both take over one reference to `device`.
  void Attach(libusb_device* device, DeviceType type, bool notify);
  void Detach(libusb_device* device);
  // Takes over one reference to `device`.
  void HandleHotplugEvent(libusb_device* device, libusb_hotplug_event event);
  DeviceStatusCallback status_callback() const;

  libusb_context* context_ = nullptr;
  scoped_refptr<base::SequencedTaskRunner> task_runner_;
  libusb_hotplug_callback_handle hotplug_handle_ = 0;
  bool hotplug_registered_ = false;
  std::atomic<int> log_export_address_{-1};
  std::atomic<int> log_export_type_{0};
  std::atomic<bool> stopping_{false};

  mutable std::mutex callbacks_lock_;
  DeviceStatusCallback status_callback_;
  UpdateStatusCallback update_status_callback_;
  DeviceReportCallback device_report_callback_;
  TemperatureCallback temperature_callback_;
  LogExportedCallback log_exported_callback_;

  // Changed on task_runner_ only; read from D-Bus handlers too, hence the lock.
  mutable std::mutex devices_lock_;
  std::unordered_map<uint8_t, std::shared_ptr<PeloUsbDevice>> devices_;
  std::shared_ptr<DeviceTracker> tracker_ = std::make_shared<DeviceTracker>();

  // Invalidated on task_runner_, so tasks queued there after destruction find it gone.
  base::WeakPtrFactory<LibusbWrapper> weak_factory_{this};
};

#endif  // CAMERAD_LIBUSB_WRAPPER_H_
