// One managed camera or tap device: its identity and bulk endpoints (found when it is opened) and
// the packet link over them. Every exchange is one serialized UsbEventPacket framed as a 4-byte
// big-endian length followed by the payload; writes are synchronous, reads are one asynchronous
// transfer kept outstanding at a time, and responses are matched to their requests by id.
#ifndef CAMERAD_PELO_USB_DEVICE_H_
#define CAMERAD_PELO_USB_DEVICE_H_

#include <base/functional/callback.h>
#include <base/md5.h>
#include <base/memory/weak_ptr.h>
#include <base/task/sequenced_task_runner.h>
#include <base/time/time.h>
#include <libusb.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "events/events_pool.h"
#include "firmware_image.h"
#include "log_export.h"
#include "pelo_usb.pb.h"
#include "utils/wall_clock.h"

enum class DeviceType : int { Unknown = 0, Ai_Camera = 1, Pelo_Tap = 2 };

// Names used on D-Bus.
const char* DeviceTypeName(DeviceType type);
// Exactly "Pelo_Tap" or "Ai_Camera"; anything else is Unknown.
DeviceType DeviceTypeFromName(const std::string& name);

// A camera's firmware-update state (ota_status_).
enum class UpdateStatus : int {
  None = 0,
  Decompress = 1,
  Ready = 2,
  StartTransfer = 3,
  InProgress = 4,
  CheckMd5 = 5,
  Verifying = 6,
  Succeeded = 7,
  OtaImageInvalid = 8,
  OtaMd5CheckFailed = 9,
  UsbIOError = 10,
  DeviceBusy = 11,
  Skipped = 12,
};

using UpdateStatusCallback =
    base::RepeatingCallback<void(int status, uint8_t address, double progress)>;
using DeviceReportCallback =
    base::RepeatingCallback<void(const std::string& payload, uint8_t address)>;
using TemperatureCallback = base::RepeatingCallback<void(int temperature, uint8_t address)>;
using LogExportedCallback = base::RepeatingCallback<void(const std::string& path, uint8_t address)>;

class PeloUsbDevice {
 public:
  using Packet = pelo_usb::pb::UsbEventPacket;
  using ResponseCallback = EventsPool::ResponseCallback;

  static constexpr int kHeaderSize = 4;
  static constexpr int kMaxTransferSize = 512;
  static constexpr unsigned kWriteTimeoutMs = 5000;
  static constexpr uint64_t kRequestTimeoutUs = 5'000'000;
  static constexpr uint64_t kLongRequestTimeoutUs = 60'000'000;
  static constexpr base::TimeDelta kReadPausePoll = base::Seconds(1);

  // `context` is the one the device was found in; destruction handles its events while the
  // device's last reads are cancelled.
  PeloUsbDevice(libusb_context* context, libusb_device* device);
  // Cancels the outstanding read and waits for its callback, ends every waiting request with an
  // empty payload, then closes the handle. Never called on a thread inside libusb's event
  // handling.
  ~PeloUsbDevice();
  PeloUsbDevice(const PeloUsbDevice&) = delete;
  PeloUsbDevice& operator=(const PeloUsbDevice&) = delete;

  // Opens the device, reads its identity and finds the bulk endpoints of its "System Controls"
  // interface. On failure the handle is closed again.
  bool Open();
  bool UsbReset();

  // Creates the request table and starts the read loop on the device's runner.
  void StartReadWorker();
  // Sends one packet: the header, then the payload in pieces of at most 512 bytes. Returns the
  // payload length, or the failing transfer's result (negative, or 0 for a short transfer).
  // Safe from any thread; one packet's transfers are never interleaved with another's.
  int WritePacket(const std::string& payload);
  // One bulk OUT transfer: the length, 0 when cut short, or the libusb error.
  int RawWrite(const unsigned char* data, int length);
  // Stamps the packet with a fresh id, sends it and waits (without blocking) for the response
  // with that id: the callback gets its payload, or an empty payload after the time-out (60 s
  // for the check-pair-result query and for a firmware restore, 5 s otherwise) or when the
  // device goes away. When the packet cannot be sent, the callback is released unrun and the
  // negative result returned.
  int Request(Packet packet, ResponseCallback callback);

  // Firmware update status (an UpdateStatus value).
  int ota_status() const { return ota_status_.load(); }
  void SetOtaStatus(int value);

  // Firmware update (firmware_update.cc). Starts an update with the image at `path`, on behalf of
  // `caller` (whose rights decide which files may be used); runs on the wrapper's runner. An
  // update started earlier is replaced: its queued steps and a decompression still running for
  // it no longer act.
  void BeginUpdate(const std::string& path, uid_t caller);
  // The image being sent (its path), while one is open.
  std::string image_path() const;

  // The read loop's libusb callbacks. They run inside USB event handling.
  static void LIBUSB_CALL OnHeaderTransfer(libusb_transfer* transfer);
  static void LIBUSB_CALL OnPayloadTransfer(libusb_transfer* transfer);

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
  // Requests waiting for their response.
  size_t pending_requests() const;
  // The camera's last answer to the device-information command (empty until one came).
  std::string cached_info() const;
  void set_cached_info(const std::string& info);
  // The transfer of the camera's log, while one runs.
  std::string log_path() const { return log_receiver_.log_path(); }
  // The clock that stamps request ids.
  WallClock* clock() const { return clock_.load(); }
  base::WeakPtr<PeloUsbDevice> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

  // Forwarders to the wrapper, set at attach.
  DeviceReportCallback report_callback_;
  UpdateStatusCallback update_status_callback_;
  TemperatureCallback temperature_callback_;
  LogExportedCallback log_exported_callback_;

  // Test hooks. The clock stamps ids and runs the time-outs; set it before the first request.
  void set_clock_for_testing(WallClock* clock);
  // A device with no USB behind it, running its posted tasks on `runner`: reads are handed in
  // with CompleteReadForTesting as if libusb had completed them (the fuzz target's way in).
  static std::unique_ptr<PeloUsbDevice> CreateDetachedForTesting(
      scoped_refptr<base::SequencedTaskRunner> runner, uint8_t address);
  void CompleteReadForTesting(bool header, libusb_transfer_status status, const std::string& bytes);
  EventsPool* pending_for_testing() { return pending_.get(); }

 private:
  PeloUsbDevice(scoped_refptr<base::SequencedTaskRunner> runner, uint8_t address);

  void ReadWorker();
  void PostReadWorker(base::TimeDelta delay = base::TimeDelta());
  // Allocates, registers and submits one read; the callback frees it.
  int SubmitRead(unsigned char* buffer, int length, libusb_transfer_cb_fn callback);
  // Finds the transfer's camera (logging when there is none), lets it handle the transfer and
  // frees the transfer.
  static void OnReadTransfer(libusb_transfer* transfer,
                             void (PeloUsbDevice::*handle)(libusb_transfer*));
  void HandleHeader(libusb_transfer* transfer);
  void HandlePayload(libusb_transfer* transfer);
  // Accounts for the end of a read's callback and frees the transfer; the last use of the device
  // by that callback.
  void FinishTransfer(libusb_transfer* transfer);
  void RouteUnsolicited(const Packet& packet);
  void OnOtaEvent(const pelo_usb::pb::OTA& ota);
  // The 1004 error a camera sends when the digest turns out wrong.
  void OnOtaDigestError();

  // Firmware update steps (firmware_update.cc); each takes the update it belongs to.
  void UpdatePrepare(const std::string& path, uint64_t update);
  void OnDecompressed(DecompressResult result, uint64_t update);
  void UpdateFirmware(uint64_t update);
  // Runs UpdateFirmware on the device's runner, after `delay` on the device's clock.
  void PostUpdateStep(uint64_t update, base::TimeDelta delay = base::TimeDelta());
  void RunVersionGate(const std::string& info, uint64_t update);
  void ReportUpdate(int status, double progress);
  // Closes the image and deletes its file; under update_lock_.
  void CleanUpImageLocked();
  // Moves the status from `from` to `to` unless something else changed it meanwhile.
  bool TransitOtaStatus(UpdateStatus from, UpdateStatus to);
  // Changes the status on a camera event; posts the step when none is queued to report it.
  void FailOtaFromEvent(UpdateStatus status);
  uint64_t current_update() const;
  int SendOta(pelo_usb::pb::OTA ota);
  void OnLogTransfer(const pelo_usb::pb::LargeFile& file);
  void ClearInHalt();
  // Cancels the outstanding read, refuses new ones and handles USB events until every read's
  // callback has run.
  void StopReading();
  // The time now in microseconds, or one more than the last id when the clock has not moved on.
  uint64_t NextRequestId();

  libusb_context* context_ = nullptr;
  libusb_device* device_ = nullptr;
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

  std::atomic<WallClock*> clock_{WallClock::System()};
  std::atomic<uint64_t> last_request_id_{0};
  std::atomic<int> ota_status_{static_cast<int>(UpdateStatus::None)};

  // Holds one whole packet's transfers together.
  std::mutex write_lock_;
  // Guards the receive buffer while a packet is taken out of it.
  std::mutex read_lock_;
  // The header area, then the payload area.
  unsigned char receive_buffer_[kHeaderSize + kMaxTransferSize] = {};
  // Created by StartReadWorker, before the device is published to other threads.
  std::unique_ptr<EventsPool> pending_;

  // Reads in flight and whether new ones are still allowed.
  std::mutex reads_lock_;
  std::condition_variable reads_done_;
  int reads_in_flight_ = 0;
  libusb_transfer* current_read_ = nullptr;
  bool closing_ = false;

  // Firmware update state. The status is read without the lock (the read worker polls it).
  mutable std::mutex update_lock_;
  uint64_t update_ = 0;       // the update now running; steps of earlier ones do nothing
  int finished_status_ = -1;  // the outcome of this update already reported
  uid_t update_caller_ = FirmwareImage::kUnknownCaller;
  std::unique_ptr<FirmwareImage> image_;
  std::string image_path_;
  uint64_t bytes_sent_ = 0;
  double progress_ = 0.0;
  double last_reported_progress_ = -1.0;
  base::MD5Context md5_;

  mutable std::mutex cached_info_lock_;
  std::string cached_info_;
  LogFileReceiver log_receiver_;

  base::WeakPtrFactory<PeloUsbDevice> weak_factory_{this};
};

#endif  // CAMERAD_PELO_USB_DEVICE_H_
