// The bottom of the daemon: the USB context and its event loop, recognition of the cameras and
// tap devices among everything plugged in, and the table of managed devices by bus address.
#ifndef CAMERAD_LIBUSB_WRAPPER_H_
#define CAMERAD_LIBUSB_WRAPPER_H_

#include <base/functional/callback.h>
#include <base/memory/weak_ptr.h>
#include <base/task/sequenced_task_runner.h>
#include <libusb.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "camera_commands.h"
#include "pelo_usb_device.h"

enum class DeviceStatus : int { Connected = 0, Disconnected = 1, DisconnectAll = 2, Unknown = 3 };

// Names used on D-Bus.
const char* DeviceStatusName(DeviceStatus status);

using DeviceStatusCallback =
    base::RepeatingCallback<void(DeviceStatus status, DeviceType type, uint8_t address)>;

// The feature commands of the managed cameras are CameraCommands'.
class LibusbWrapper : public CameraCommands {
 public:
  // libusb_handle_events_timeout, or a stand-in for it (tests).
  using EventHandler = base::RepeatingCallback<int(libusb_context* context, timeval* timeout)>;

  // After a failed pass of event handling the next one waits this long.
  static constexpr base::TimeDelta kEventRetryDelay = base::Milliseconds(100);

  explicit LibusbWrapper(DeviceStatusCallback status_callback);
  // Stops reporting, then brings every camera's reads and the event loop to rest before the USB
  // context goes.
  ~LibusbWrapper() override;
  LibusbWrapper(const LibusbWrapper&) = delete;
  LibusbWrapper& operator=(const LibusbWrapper&) = delete;

  bool RegisterHotplug(DeviceStatusCallback status_callback);
  // No callback of the owner runs once this returns: hot-plug notification ends, the callbacks
  // are dropped (waiting for any that runs), and the wrapper's runner is drained. The owner calls
  // it before it destroys anything the callbacks use. Idempotent; the destructor calls it too.
  void StopReporting();
  void SetUpdateStatusCallback(UpdateStatusCallback callback);
  void SetDeviceReportCallback(DeviceReportCallback callback);
  void SetTemperatureCallback(TemperatureCallback callback);
  void SetLogExportedCallback(LogExportedCallback callback);

  // The managed device at this bus address, kept alive for as long as the caller holds it; null
  // (with the error line) when there is none. Safe from any thread.
  std::shared_ptr<PeloUsbDevice> FindDevice(uint8_t address) const override;
  // Every managed device, in the table's order. Safe from any thread.
  std::vector<std::shared_ptr<PeloUsbDevice>> Devices() const override;

  // Asks the camera for its log; the finished file is announced through the log-exported
  // callback. One export runs at a time across all cameras: until it is announced, or its camera
  // is detached, every other is refused.
  void GetCameraLog(uint8_t address);

  // Installs the image at `path` on the camera, on behalf of `caller` (the D-Bus sender's uid):
  // only a file the caller could read and delete is used. False when the camera is not managed;
  // the update's progress and outcome arrive through the update-status callback.
  bool UpdateCameraFirmware(uint8_t address, const std::string& path, uid_t caller);
  // Asks the camera to drop the update it is receiving; no answer or report comes of it.
  void SkipUpgrade(uint8_t address);

  libusb_context* context() const { return context_; }
  const scoped_refptr<base::SequencedTaskRunner>& task_runner() const { return task_runner_; }
  int log_export_address() const { return log_export_address_; }
  void set_log_export_address(int address) { log_export_address_ = address; }
  int log_export_type() const { return log_export_type_; }
  void set_log_export_type(int type) { log_export_type_ = type; }

  // Queues an arrival as a hot-plug event would (lets tests race one against the enumeration).
  void PostAttachForTesting(libusb_device* device, DeviceType type, bool notify);
  // Replaces libusb's event handling (null restores it) from the next pass on.
  void SetEventHandlerForTesting(EventHandler handler);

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
  // Runs fn(callback) with the callback as it is now, unless reporting has stopped; the reports
  // that run hold StopReporting off until they end.
  template <typename Callback, typename Fn>
  void Report(const Callback& slot, Fn fn);
  // Drains the runner: runs a last task there and waits for it.
  void RunOnRunnerAndWait(base::OnceClosure task);

  libusb_context* context_ = nullptr;
  scoped_refptr<base::SequencedTaskRunner> task_runner_;
  libusb_hotplug_callback_handle hotplug_handle_ = 0;
  bool hotplug_registered_ = false;
  std::atomic<int> log_export_address_{-1};
  std::atomic<int> log_export_type_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reporting_stopped_{false};
  int last_event_error_ = 0;  // on task_runner_ only

  std::mutex event_handler_lock_;
  EventHandler event_handler_;

  // Taken shared by every report, exclusively by StopReporting.
  std::shared_mutex callbacks_lock_;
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
