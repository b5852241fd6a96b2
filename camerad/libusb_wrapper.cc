/*
 * Owns the libusb context and the cameras attached through it, keyed by bus address in devices_.
 * One sequenced pool runner first announces, then enumerates, then loops over libusb event
 * handling by posting itself again. Hot-plug callbacks fired inside that handling post attach and
 * detach tasks to the same runner. Each device's shared_ptr deleter queues the deletion on the
 * device's own runner and counts it in a DeviceTracker, so the destructor can wait for all of them
 * before libusb_exit. Device callbacks forward into the wrapper's callback slots under a shared
 * lock, and StopReporting empties those slots and invalidates the weak pointers that guard every
 * queued task.
 */
#include "libusb_wrapper.h"

#include <base/functional/bind.h>
#include <base/location.h>
#include <base/logging.h>
#include <base/task/task_traits.h>
#include <base/task/thread_pool.h>
#include <sys/time.h>

#include <cstring>
#include <utility>

#include "utils/ai_camera_utils.h"

namespace {

// Identify accepts a device only when its descriptor has this vendor id together with one of the
// two product ids below.
constexpr uint16_t kPeloVendorId = 0x2207;
constexpr uint16_t kCameraProductId = 0x0016;
constexpr uint16_t kTapProductId = 0x0017;
// Bounds each event-handling wait, so HandleEvents checks stopping_ again at least this often even
// without an interrupt.
constexpr int kEventTimeoutSeconds = 5;

}  // namespace

const char* DeviceStatusName(DeviceStatus status) {
  switch (status) {
    case DeviceStatus::Connected:
      return "Connected";
    case DeviceStatus::Disconnected:
      return "Disconnected";
    case DeviceStatus::DisconnectAll:
      return "DisconnectAll";
    case DeviceStatus::Unknown:
      break;
  }
  // Unknown ends up here, and so does any value outside the enum.
  return "Unknown";
}

// LibusbWrapper::DeviceTracker

void LibusbWrapper::DeviceTracker::Add() {
  std::lock_guard<std::mutex> lock(mutex);
  ++live;
}

void LibusbWrapper::DeviceTracker::Release() {
  std::lock_guard<std::mutex> lock(mutex);
  // Waiters are woken only when the count reaches zero. WaitForNone's predicate also returns at
  // once if the count is already zero.
  if (--live == 0) released.notify_all();
}

void LibusbWrapper::DeviceTracker::WaitForNone() {
  std::unique_lock<std::mutex> lock(mutex);
  released.wait(lock, [this] { return live == 0; });
}

// LibusbWrapper

LibusbWrapper::LibusbWrapper(DeviceStatusCallback status_callback)
    : task_runner_(base::ThreadPool::CreateSequencedTaskRunner({base::MayBlock()})),
      status_callback_(std::move(status_callback)) {
  // Without a version, construction returns before any context exists or the event loop is posted.
  const libusb_version* version = libusb_get_version();
  if (!version) {
    LOG(ERROR) << "Unable to get libusb version info. (error: nil libusb version context)";
    return;
  }
  LOG(INFO) << "libusb backend version: " << version->major << "." << version->minor << "."
            << version->micro << "." << version->nano << "." << version->rc;
  libusb_context* context = nullptr;
  // A failed init likewise leaves the wrapper with no context and no event loop.
  if (libusb_init(&context) != LIBUSB_SUCCESS) return;
  libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);
  if (context_) libusb_exit(context_);
  context_ = context;
  StartEventLoop();
}

LibusbWrapper::~LibusbWrapper() {
  StopReporting();
  if (!context_) return;
  // Each device is deleted on its own runner, where it cancels its read and handles USB events
  // until the read's callback has run; the context must outlive them all.
  std::unordered_map<uint8_t, std::shared_ptr<PeloUsbDevice>> devices;
  {
    // The table is swapped out under the lock and cleared outside it, because clearing runs the
    // deleters, which post deletions.
    std::lock_guard<std::mutex> lock(devices_lock_);
    devices.swap(devices_);
  }
  devices.clear();
  // Blocks until every device's deletion has run or been dropped, including devices that another
  // owner still holds at this point.
  tracker_->WaitForNone();
  libusb_exit(context_);
  context_ = nullptr;
}

// Can be called more than once; reporting_stopped_ makes the later calls return at once. The
// exclusive lock waits for Report calls in flight, which hold the shared lock.
void LibusbWrapper::StopReporting() {
  {
    // Waits for the reports that run now; none starts afterwards.
    std::unique_lock<std::shared_mutex> lock(callbacks_lock_);
    if (reporting_stopped_) return;
    reporting_stopped_ = true;
    status_callback_.Reset();
    update_status_callback_.Reset();
    device_report_callback_.Reset();
    temperature_callback_.Reset();
    log_exported_callback_.Reset();
  }
  // Set only after the slots are empty. HandleEvents checks it before and after each wait and
  // stops posting itself.
  stopping_ = true;
  if (!context_) return;
  if (hotplug_registered_) {
    libusb_hotplug_deregister_callback(context_, hotplug_handle_);
    hotplug_registered_ = false;
  }
  // Wake the event loop out of its wait, then let what is queued on the runner run out. The weak
  // pointers die on the runner itself, so a task queued later (an attach posted by the last
  // hot-plug event) finds the wrapper gone instead of racing its destruction.
  libusb_interrupt_event_handler(context_);
  RunOnRunnerAndWait(base::OnceClosure([this] { weak_factory_.InvalidateWeakPtrs(); }));
}

// Blocks the caller until the task has run on the runner or has been destroyed unrun. Done's
// destructor sets the flag in either case.
void LibusbWrapper::RunOnRunnerAndWait(base::OnceClosure task) {
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  // Whether it runs or is dropped unrun (the pool has shut down), the waiter is released.
  struct Done {
    std::mutex* mutex;
    std::condition_variable* ran;
    bool* done;
    ~Done() {
      std::lock_guard<std::mutex> lock(*mutex);
      *done = true;
      ran->notify_all();
    }
  };
  // The closure owns the signal, so destroying the closure, whether after running or unrun,
  // releases the waiter.
  std::unique_ptr<Done> signal(new Done{&mutex, &ran, &done});
  bool posted = task_runner_->PostTask(
      FROM_HERE, base::OnceClosure([task = std::move(task), signal = std::move(signal)]() mutable {
        std::move(task).Run();
      }));
  if (!posted) {
    // When the post is refused, the weak pointers are invalidated on this thread instead.
    weak_factory_.InvalidateWeakPtrs();
    return;
  }
  std::unique_lock<std::mutex> lock(mutex);
  ran.wait(lock, [&] { return done; });
}

// The callback is stored unless reporting has stopped, even when registration then fails for lack
// of a context or because of stopping. The registration matches every device, and filtering
// happens later in Identify.
bool LibusbWrapper::RegisterHotplug(DeviceStatusCallback status_callback) {
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    LOG(ERROR) << "Hotplug capabilities are not supported on this platform.";
    return false;
  }
  {
    std::unique_lock<std::shared_mutex> lock(callbacks_lock_);
    if (!reporting_stopped_) status_callback_ = std::move(status_callback);
  }
  if (!context_ || stopping_) return false;
  int result = libusb_hotplug_register_callback(
      context_,
      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                        LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
      static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
      LIBUSB_HOTPLUG_MATCH_ANY, &LibusbWrapper::OnUsbHotPlugEvent, this, &hotplug_handle_);
  LOG(ERROR) << "Observer status return code " << result;
  hotplug_registered_ = result == LIBUSB_SUCCESS;
  return hotplug_registered_;
}

void LibusbWrapper::SetUpdateStatusCallback(UpdateStatusCallback callback) {
  std::unique_lock<std::shared_mutex> lock(callbacks_lock_);
  // After StopReporting a setter is ignored, so no later call can bring reporting back.
  if (!reporting_stopped_) update_status_callback_ = std::move(callback);
}

void LibusbWrapper::SetDeviceReportCallback(DeviceReportCallback callback) {
  std::unique_lock<std::shared_mutex> lock(callbacks_lock_);
  if (!reporting_stopped_) device_report_callback_ = std::move(callback);
}

void LibusbWrapper::SetTemperatureCallback(TemperatureCallback callback) {
  std::unique_lock<std::shared_mutex> lock(callbacks_lock_);
  if (!reporting_stopped_) temperature_callback_ = std::move(callback);
}

void LibusbWrapper::SetLogExportedCallback(LogExportedCallback callback) {
  std::unique_lock<std::shared_mutex> lock(callbacks_lock_);
  if (!reporting_stopped_) log_exported_callback_ = std::move(callback);
}

// The shared lock is held across the callback, which is how StopReporting waits for it. A callback
// that calls a setter or StopReporting would wait on the lock it already holds.
template <typename Callback, typename Fn>
void LibusbWrapper::Report(const Callback& slot, Fn fn) {
  std::shared_lock<std::shared_mutex> lock(callbacks_lock_);
  if (!slot) return;  // every slot is empty once reporting has stopped
  fn(slot);
}

// The lock is released before the log line, and nothing is logged when the device is found.
std::shared_ptr<PeloUsbDevice> LibusbWrapper::FindDevice(uint8_t address) const {
  {
    std::lock_guard<std::mutex> lock(devices_lock_);
    auto it = devices_.find(address);
    if (it != devices_.end()) return it->second;
  }
  LOG(ERROR) << "did not find the camera by address " << static_cast<int>(address);
  return nullptr;
}

// Returns a snapshot, so the devices stay alive while the caller uses them even if they are
// detached meanwhile.
std::vector<std::shared_ptr<PeloUsbDevice>> LibusbWrapper::Devices() const {
  std::lock_guard<std::mutex> lock(devices_lock_);
  std::vector<std::shared_ptr<PeloUsbDevice>> devices;
  devices.reserve(devices_.size());
  for (const auto& [address, device] : devices_) devices.push_back(device);
  return devices;
}

// Returns true once the start is queued, not when the update succeeds, and false only when no
// device has this address.
bool LibusbWrapper::UpdateCameraFirmware(uint8_t address, const std::string& path, uid_t caller) {
  std::shared_ptr<PeloUsbDevice> device = FindDevice(address);
  if (!device) return false;
  // Held only while the update starts: a camera detached meanwhile is left alone.
  std::weak_ptr<PeloUsbDevice> weak = device;
  task_runner_->PostTask(FROM_HERE, base::OnceClosure([weak, path, caller] {
                           if (auto camera = weak.lock()) camera->BeginUpdate(path, caller);
                         }));
  // The runner may be inside a long pass of event handling; let the update start now.
  if (context_) libusb_interrupt_event_handler(context_);
  return true;
}

void LibusbWrapper::SkipUpgrade(uint8_t address) {
  std::shared_ptr<PeloUsbDevice> device = FindDevice(address);
  if (!device) return;
  LOG(INFO) << "SkipUpgrade request recv";
  device->SetOtaStatus(static_cast<int>(UpdateStatus::Skipped));
}

void LibusbWrapper::GetCameraLog(uint8_t address) {
  // A log_export_address_ of -1 means no export is running, and only one export runs at a time
  // across all devices. It is cleared by that device's log-exported callback, by Detach of that
  // address, or by a failed write.
  constexpr int kLogCommand = 2;
  const int running = log_export_address_.load();
  if (running != -1) {
    LOG(ERROR) << "log exporting is in progress address=" << running
               << " type=" << log_export_type_.load();
    return;
  }
  std::shared_ptr<PeloUsbDevice> device = FindDevice(address);
  if (!device) return;
  if (device->type() == DeviceType::Unknown) {
    LOG(ERROR) << "device type is unknow log export failed.";
    return;
  }
  // Two callers racing here: one of them starts the export, the other is refused.
  int expected = -1;
  // On failure, expected receives the address that won.
  if (!log_export_address_.compare_exchange_strong(expected, address)) {
    LOG(ERROR) << "log exporting is in progress address=" << expected
               << " type=" << log_export_type_.load();
    return;
  }
  log_export_type_ = static_cast<int>(device->type());
  pelo_usb::pb::UsbEventPacket packet;
  packet.mutable_device_control()->set_command(kLogCommand);
  // A negative write result frees the export slot again, so the next request may try.
  if (device->WritePacket(packet.SerializeAsString()) < 0) {
    LOG(ERROR) << "GetCameraLog request failed";
    log_export_address_ = -1;
    log_export_type_ = 0;
  }
}

void LibusbWrapper::StartEventLoop() {
  // The three tasks run in this order on the sequenced runner: the DisconnectAll announcement,
  // then enumeration, then the first pass of event handling.
  auto weak = weak_factory_.GetWeakPtr();
  task_runner_->PostTask(FROM_HERE, base::OnceClosure([weak] {
                           if (weak) weak->Announce();
                         }));
  task_runner_->PostTask(FROM_HERE, base::OnceClosure([weak] {
                           if (weak) weak->Enumerate();
                         }));
  task_runner_->PostTask(FROM_HERE, base::OnceClosure([weak] {
                           if (weak) weak->HandleEvents();
                         }));
}

void LibusbWrapper::Announce() {
  Report(status_callback_, [](const DeviceStatusCallback& callback) {
    callback.Run(DeviceStatus::DisconnectAll, DeviceType::Unknown, 0);
  });
}

// Each matching device gets an extra reference that Attach takes over. Freeing the list with 1
// drops the list's own references.
void LibusbWrapper::Enumerate() {
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_, &list);
  if (count < 0) {
    LOG(ERROR) << "Fail to get system usb device list";
    return;
  }
  for (ssize_t i = 0; i < count; ++i) {
    DeviceType type = Identify(list[i]);
    // notify is false here, so devices already present send no Connected report; only the
    // DisconnectAll announcement reaches the listener.
    if (type != DeviceType::Unknown) Attach(libusb_ref_device(list[i]), type, false);
  }
  libusb_free_device_list(list, 1);
}

void LibusbWrapper::SetEventHandlerForTesting(EventHandler handler) {
  std::lock_guard<std::mutex> lock(event_handler_lock_);
  event_handler_ = std::move(handler);
}

void LibusbWrapper::HandleEvents() {
  if (stopping_) return;
  EventHandler handler;
  {
    std::lock_guard<std::mutex> lock(event_handler_lock_);
    // The test handler is copied under its lock and run without it, so a setter is not blocked
    // during a five-second wait.
    handler = event_handler_;
  }
  timeval timeout{kEventTimeoutSeconds, 0};
  int result =
      handler ? handler.Run(context_, &timeout) : libusb_handle_events_timeout(context_, &timeout);
  if (stopping_) return;
  // A failure that persists would otherwise have this task spin a core; it is logged when it
  // first appears.
  base::TimeDelta delay;
  // An interrupt is not an error. Other errors delay the next pass by kEventRetryDelay, and each
  // error code is logged only when it differs from the last. Two LIBUSB_ERROR_IO results in a row
  // log once, and a success in between resets the code so the next one logs again.
  if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED) {
    if (result != last_event_error_) {
      LOG(ERROR) << "USB event handling failed (error: " << libusb_error_name(result) << ")";
      last_event_error_ = result;
    }
    delay = kEventRetryDelay;
  } else if (result >= 0) {
    last_event_error_ = 0;
  }
  auto weak = weak_factory_.GetWeakPtr();
  task_runner_->PostDelayedTask(FROM_HERE, base::OnceClosure([weak] {
                                  if (weak) weak->HandleEvents();
                                }),
                                delay);
}

int LIBUSB_CALL LibusbWrapper::OnUsbHotPlugEvent(libusb_context*, libusb_device* device,
                                                 libusb_hotplug_event event, void* user_data) {
  // libusb forbids synchronous requests (the string descriptors of the identification) inside
  // its event handling, where this runs; the event is handled in a task of its own right after.
  auto* self = static_cast<LibusbWrapper*>(user_data);
  auto weak = self->weak_factory_.GetWeakPtr();
  // The reference keeps the device alive until the task runs. Every path that does not reach
  // HandleHotplugEvent drops it again.
  libusb_device* held = libusb_ref_device(device);
  bool posted = self->task_runner_->PostTask(FROM_HERE, base::OnceClosure([weak, held, event] {
                                               if (weak) {
                                                 weak->HandleHotplugEvent(held, event);
                                               } else {
                                                 libusb_unref_device(held);
                                               }
                                             }));
  if (!posted) libusb_unref_device(held);
  // Returning 0 keeps the hot-plug callback registered with libusb.
  return 0;
}

// Takes over the caller's reference: an arrival hands it to Attach or drops it, and a departure
// hands it to Detach. On a departure the type is used only in the log line.
void LibusbWrapper::HandleHotplugEvent(libusb_device* device, libusb_hotplug_event event) {
  DeviceType type = Identify(device);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
    LOG(INFO) << "OnUsbHotPlugEvent arrived. type = " << static_cast<int>(type);
    if (type == DeviceType::Unknown) {
      libusb_unref_device(device);
      return;
    }
    Attach(device, type, true);
    return;
  }
  LOG(INFO) << "OnUsbHotPlugEvent left. type = " << static_cast<int>(type);
  Detach(device);
}

void LibusbWrapper::PostAttachForTesting(libusb_device* device, DeviceType type, bool notify) {
  auto weak = weak_factory_.GetWeakPtr();
  libusb_device* held = libusb_ref_device(device);
  bool posted = task_runner_->PostTask(FROM_HERE, base::OnceClosure([weak, held, type, notify] {
                                         if (weak) {
                                           weak->Attach(held, type, notify);
                                         } else {
                                           libusb_unref_device(held);
                                         }
                                       }));
  if (!posted) libusb_unref_device(held);
}

// Opens a temporary handle only to read the manufacturer string for the log. The match itself
// depends only on the vendor and product ids in the descriptor, and a failed open yields Unknown.
DeviceType LibusbWrapper::Identify(libusb_device* device) {
  libusb_device_handle* handle = nullptr;
  int result = libusb_open(device, &handle);
  if (result != LIBUSB_SUCCESS) {
    LOG(ERROR) << "can not open the PeloUsbDevice, error " << libusb_strerror(result);
    return DeviceType::Unknown;
  }
  DeviceType type = DeviceType::Unknown;
  libusb_device_descriptor descriptor;
  result = libusb_get_device_descriptor(device, &descriptor);
  if (result != LIBUSB_SUCCESS) {
    LOG(ERROR) << "can not get device descriptor, error " << libusb_strerror(result);
  } else {
    std::string manufacturer;
    if (ReadAsciiString(handle, descriptor.iManufacturer, &manufacturer) <= 0) {
      manufacturer = "Unknown Device";
    }
    LOG(INFO) << "--->" << manufacturer << "VID: 0x" << Hex(descriptor.idVendor) << ", PID: 0x"
              << Hex(descriptor.idProduct);
    if (descriptor.idVendor == kPeloVendorId && descriptor.idProduct == kCameraProductId) {
      LOG(INFO) << "    |---> Pelo Camera Match!";
      type = DeviceType::Ai_Camera;
    } else if (descriptor.idVendor == kPeloVendorId && descriptor.idProduct == kTapProductId) {
      LOG(INFO) << "    |---> Pelo Tap Match!";
      type = DeviceType::Pelo_Tap;
    }
  }
  // Only the strings were needed; Open() makes its own handle.
  libusb_close(handle);
  return type;
}

void LibusbWrapper::PrepareToDestructDevice(PeloUsbDevice* device,
                                            std::shared_ptr<DeviceTracker> tracker) {
  // Deletes and accounts for the device wherever the task ends up: run on the device's runner,
  // or dropped unrun when the pool no longer takes tasks.
  struct Deletion {
    std::unique_ptr<PeloUsbDevice> device;
    std::shared_ptr<DeviceTracker> tracker;
    // The device is reset before Release, so WaitForNone returns only after the device's
    // destructor has finished.
    ~Deletion() {
      device.reset();
      tracker->Release();
    }
  };
  // The runner is taken before ownership of the device moves into the deletion.
  scoped_refptr<base::SequencedTaskRunner> runner = device->task_runner();
  auto deletion = std::make_unique<Deletion>();
  deletion->device.reset(device);
  deletion->tracker = std::move(tracker);
  runner->PostTask(FROM_HERE, base::OnceClosure([deletion = std::move(deletion)]() mutable {
                     deletion.reset();
                   }));
}

// Takes over one reference to device. A second arrival at an address already in the table only
// drops that reference.
void LibusbWrapper::Attach(libusb_device* device, DeviceType type, bool notify) {
  uint8_t address = libusb_get_device_address(device);
  {
    std::lock_guard<std::mutex> lock(devices_lock_);
    if (devices_.count(address)) {
      LOG(INFO) << "device is alread in managed device list";
      libusb_unref_device(device);
      return;
    }
  }
  LOG(INFO) << "adding device to managed";
  // Counted before construction, so a device whose Open fails is still released: dropping
  // pelo_device below runs the deleter.
  tracker_->Add();
  std::shared_ptr<DeviceTracker> tracker = tracker_;
  std::shared_ptr<PeloUsbDevice> pelo_device(
      new PeloUsbDevice(context_, device),
      [tracker](PeloUsbDevice* d) { PrepareToDestructDevice(d, tracker); });
  libusb_unref_device(device);  // the device object holds its own reference now
  pelo_device->set_type(type);
  // On a failed open the only reference goes out of scope here. The deletion is queued, and the
  // device never enters the table or sends a report.
  if (!pelo_device->Open()) return;
  LOG(INFO) << "Mount New Device Event: Dev SN:" << pelo_device->serial_number() << ", PID: 0x"
            << Hex(pelo_device->product_id()) << ", VID: 0x" << Hex(pelo_device->vendor_id())
            << ", Bus Address: 0x" << Hex(address);
  // Each forwarder reads the wrapper's callback when it fires, so later Set...Callback calls
  // reach devices attached earlier. Devices never outlive the wrapper (see the destructor).
  pelo_device->report_callback_ =
      DeviceReportCallback([this](const std::string& payload, uint8_t from) {
        Report(device_report_callback_,
               [&](const DeviceReportCallback& callback) { callback.Run(payload, from); });
      });
  pelo_device->update_status_callback_ =
      UpdateStatusCallback([this](int status, uint8_t from, double progress) {
        Report(update_status_callback_,
               [&](const UpdateStatusCallback& callback) { callback.Run(status, from, progress); });
      });
  pelo_device->temperature_callback_ = TemperatureCallback([this](int temperature, uint8_t from) {
    Report(temperature_callback_,
           [&](const TemperatureCallback& callback) { callback.Run(temperature, from); });
  });
  pelo_device->log_exported_callback_ =
      LogExportedCallback([this](const std::string& path, uint8_t from) {
        // Frees the export slot only if this device holds it, so an export of another address
        // keeps running.
        int expected = from;
        log_export_address_.compare_exchange_strong(expected, -1);
        Report(log_exported_callback_,
               [&](const LogExportedCallback& callback) { callback.Run(path, from); });
      });
  // Reading starts once the forwarders are in place: a packet may be handled on another thread
  // (a departing camera's runner handles USB events while it waits for its own read) before this
  // task returns.
  pelo_device->StartReadWorker();
  {
    std::lock_guard<std::mutex> lock(devices_lock_);
    devices_[address] = pelo_device;
  }
  if (notify) {
    Report(status_callback_, [&](const DeviceStatusCallback& callback) {
      callback.Run(DeviceStatus::Connected, type, address);
    });
  }
}

// The reference is dropped at once, since the lookup goes by address alone. Disconnected is
// reported even for an address not in the table, then with type Unknown.
void LibusbWrapper::Detach(libusb_device* device) {
  uint8_t address = libusb_get_device_address(device);
  libusb_unref_device(device);
  DeviceType type = DeviceType::Unknown;
  if (std::shared_ptr<PeloUsbDevice> found = FindDevice(address)) {
    type = found->type();
    // Dropping the table's reference queues the deletion on the device's own runner (unless a
    // D-Bus handler still holds the device; then it follows when the handler lets go).
    std::lock_guard<std::mutex> lock(devices_lock_);
    devices_.erase(address);
  }
  int expected = address;
  // An export that this device started is abandoned, so the next GetCameraLog can start one.
  log_export_address_.compare_exchange_strong(expected, -1);
  LOG(INFO) << "UnMount Device Event: "
            << "bus address: 0x" << Hex(address) << " type: " << static_cast<int>(type);
  Report(status_callback_, [&](const DeviceStatusCallback& callback) {
    callback.Run(DeviceStatus::Disconnected, type, address);
  });
}
