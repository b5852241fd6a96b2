/*
 * The USB side of one managed device: opening it and finding the endpoints of its vendor-specific
 * "System Controls" interface, writing length-prefixed packets, and a read loop that hands each
 * incoming packet to the request waiting for its id or routes it to the owner's callbacks. Reads
 * form a chain: ReadWorker, on the device's own runner, submits a header read. Its completion, run
 * by whichever thread handles libusb events, submits the payload read. The payload's completion
 * parses and dispatches the packet, then posts ReadWorker again. UsbTransferMap finds the device
 * from a finished transfer, and reads_in_flight_ and closing_, under reads_lock_, let StopReading
 * wait out the last completion before the device is destroyed.
 */
#include "pelo_usb_device.h"

#include <base/location.h>
#include <base/logging.h>
#include <base/task/task_traits.h>
#include <base/task/thread_pool.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "usb_transfer_map.h"
#include "utils/ai_camera_utils.h"

namespace {

// Only endpoints of a vendor-specific interface whose interface string equals this are used.
constexpr char kSystemControls[] = "System Controls";
// A request action with this action value gets the long time-out (see IsLongRequest).
constexpr int kCheckPairResultAction = 34;
// An error packet carrying this code is handed to OnOtaDigestError by RouteUnsolicited.
constexpr int kOtaMd5ErrorCode = 1004;

// The last failure the header callback logged, for the whole process: a camera that keeps
// failing the same way is logged once.
std::mutex g_header_error_lock;
std::string g_last_header_error;

// True only for a user-control request action whose action is kCheckPairResultAction or that
// carries restore_firmware; Request gives these kLongRequestTimeoutUs instead of
// kRequestTimeoutUs.
bool IsLongRequest(const pelo_usb::pb::UsbEventPacket& packet) {
  if (!packet.has_user_control() || !packet.user_control().has_request_action()) return false;
  const auto& action = packet.user_control().request_action();
  return action.action() == kCheckPairResultAction || action.has_restore_firmware();
}

}  // namespace

// Unknown, and any value outside the enum, falls through to "Unknown".
const char* DeviceTypeName(DeviceType type) {
  switch (type) {
    case DeviceType::Ai_Camera:
      return "Ai_Camera";
    case DeviceType::Pelo_Tap:
      return "Pelo_Tap";
    case DeviceType::Unknown:
      break;
  }
  return "Unknown";
}

// Inverse of DeviceTypeName for the two known names; any other string, including one that differs
// only in case, gives Unknown.
DeviceType DeviceTypeFromName(const std::string& name) {
  if (name == "Pelo_Tap") return DeviceType::Pelo_Tap;
  if (name == "Ai_Camera") return DeviceType::Ai_Camera;
  return DeviceType::Unknown;
}

// Holds its own reference to `device`, dropped in the destructor. Each device gets its own
// sequenced runner that may block, where the read worker and the request sweeps run.
PeloUsbDevice::PeloUsbDevice(libusb_context* context, libusb_device* device)
    : context_(context),
      device_(libusb_ref_device(device)),
      task_runner_(base::ThreadPool::CreateSequencedTaskRunner({base::MayBlock()})) {}

// No context, device or handle: WritePacket returns -1 and SubmitRead fails with
// LIBUSB_ERROR_NO_DEVICE, so tests drive reads through CompleteReadForTesting.
PeloUsbDevice::PeloUsbDevice(scoped_refptr<base::SequencedTaskRunner> runner, uint8_t address)
    : task_runner_(std::move(runner)), address_(address), in_endpoint_(0x81), out_endpoint_(0x01) {}

PeloUsbDevice::~PeloUsbDevice() {
  // Done first so that read-worker and sweep tasks still queued on the runner find the device gone
  // and do nothing.
  weak_factory_.InvalidateWeakPtrs();
  // The read's buffer is part of this object, and its callback uses it: both must be over before
  // anything goes.
  StopReading();
  UsbTransferMap::Get().RemoveDevice(this);
  pending_.reset();  // ends every waiting request with an empty payload
  report_callback_.Reset();
  update_status_callback_.Reset();
  temperature_callback_.Reset();
  log_exported_callback_.Reset();
  // The handle is closed before the device reference it was opened from is dropped.
  if (handle_) libusb_close(handle_);
  if (device_) libusb_unref_device(device_);
}

// Each step runs only if every earlier one succeeded. On any failure the handle is closed again
// and false returned, so a device either comes out open with its endpoints known or not open at
// all.
bool PeloUsbDevice::Open() {
  bool ok = false;
  bool halt_failed = false;
  int result = libusb_open(device_, &handle_);
  if (result != LIBUSB_SUCCESS) {
    handle_ = nullptr;
    LOG(ERROR) << "can not open the PeloUsbDevice, error " << libusb_strerror(result);
  } else {
    ok = true;
  }

  libusb_device_descriptor descriptor;
  if (ok) {
    result = libusb_get_device_descriptor(device_, &descriptor);
    if (result != LIBUSB_SUCCESS) {
      LOG(ERROR) << "can not get device descriptor, error " << libusb_strerror(result);
      ok = false;
    }
  }
  if (ok) {
    vendor_id_ = descriptor.idVendor;
    product_id_ = descriptor.idProduct;
    device_class_ = descriptor.bDeviceClass;
    serial_index_ = descriptor.iSerialNumber;
    address_ = libusb_get_device_address(device_);
    LOG(INFO) << "0x" << Hex(vendor_id_) << " "
              << "0x" << Hex(product_id_) << " "
              << " bus_address:" << static_cast<int>(address_);
    result = ReadAsciiString(handle_, serial_index_, &serial_number_);
    if (result < 0) {
      LOG(ERROR) << "can not parse usb descriptor for usb serial string, error "
                 << libusb_strerror(result);
      ok = false;
    }
  }
  if (ok) {
    libusb_config_descriptor* config = nullptr;
    result = libusb_get_active_config_descriptor(device_, &config);
    if (result != LIBUSB_SUCCESS) {
      LOG(ERROR) << "can not get active device config, error " << libusb_strerror(result);
    } else {
      // Every alternate setting of every interface is searched, so when several match, the last
      // bulk or interrupt IN and OUT endpoints found win.
      for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
          const libusb_interface_descriptor& setting = interface.altsetting[a];
          if (setting.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC) continue;
          std::string name;
          result = ReadAsciiString(handle_, setting.iInterface, &name);
          if (result < 0) {
            LOG(WARNING) << "can not get the interface string, error " << libusb_strerror(result);
          }
          if (name != kSystemControls) continue;
          for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            // Bit 1 of the transfer type is set for bulk (2) and interrupt (3), clear for control
            // (0) and isochronous (1).
            if (!(endpoint.bmAttributes & 0x02)) continue;  // bulk or interrupt
            if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
              in_endpoint_ = endpoint.bEndpointAddress;
            } else {
              out_endpoint_ = endpoint.bEndpointAddress;
            }
          }
        }
      }
      libusb_free_config_descriptor(config);
    }
    LOG(INFO) << "Found endpoint in:" << Hex(in_endpoint_) << " / out: " << Hex(out_endpoint_);
    // A missing OUT endpoint shows only when the first packet is written.
    if (!in_endpoint_) {
      LOG(ERROR) << "Fail to parse device in/out endpoint address!";
      ok = false;
    }
  }
  if (ok) {
    result = libusb_clear_halt(handle_, in_endpoint_);
    if (result != LIBUSB_SUCCESS) {
      LOG(ERROR) << "Clear USB Bulk IN endpoint halt " << Hex(in_endpoint_) << ", Failed!";
      halt_failed = true;
    }
    result = libusb_clear_halt(handle_, out_endpoint_);
    if (result != LIBUSB_SUCCESS) {
      LOG(ERROR) << "Clear USB Bulk OUT endpoint halt " << Hex(out_endpoint_) << ", Failed!";
      halt_failed = true;
    }
    // A halt that cannot be cleared on either endpoint resets the device and fails Open; the
    // handle is then closed below.
    if (halt_failed) {
      UsbReset();
      ok = false;
    }
  }
  if (ok) return true;
  if (handle_) {
    libusb_close(handle_);
    handle_ = nullptr;
  }
  LOG(ERROR) << "Device address: " << static_cast<int>(address_)
             << " parse descriptor; invalid descriptor initialization failed";
  return false;
}

// Returns false on a libusb error; the device is not reopened here.
bool PeloUsbDevice::UsbReset() {
  LOG(INFO) << "On USB reset device";
  int result = libusb_reset_device(handle_);
  if (result < 0) {
    LOG(ERROR) << "Device reset failed, error " << result;
    return false;
  }
  LOG(INFO) << "Camera reset invoked successful.";
  return true;
}

std::string PeloUsbDevice::cached_info() const {
  std::lock_guard<std::mutex> lock(cached_info_lock_);
  return cached_info_;
}

void PeloUsbDevice::set_cached_info(const std::string& info) {
  std::lock_guard<std::mutex> lock(cached_info_lock_);
  cached_info_ = info;
}

// Zero until StartReadWorker has created the pool.
size_t PeloUsbDevice::pending_requests() const { return pending_ ? pending_->size() : 0; }

// The existing pool is given the same clock, so its time-outs and Request's sweep delays are
// measured alike.
void PeloUsbDevice::set_clock_for_testing(WallClock* clock) {
  clock_ = clock;
  if (pending_) pending_->set_clock(clock);
}

// Writing.

int PeloUsbDevice::WritePacket(const std::string& payload) {
  // The size limit keeps the returned length within an int. write_lock_ keeps the header and
  // pieces of two concurrent writers from interleaving on the wire.
  if (!handle_ || payload.empty() || payload.size() > INT32_MAX) return -1;
  std::lock_guard<std::mutex> lock(write_lock_);
  const uint32_t length = static_cast<uint32_t>(payload.size());
  // Big-endian length: a 300-byte payload is preceded by 00 00 01 2C.
  const unsigned char header[kHeaderSize] = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  int result = RawWrite(header, kHeaderSize);
  if (result < kHeaderSize) {
    LOG(ERROR) << "write header packet error: rtn:" << result;
    return result;
  }
  unsigned char staging[kMaxTransferSize];
  // The payload goes out in pieces of at most kMaxTransferSize bytes; any short or failed piece
  // ends the write with that piece's result, which may be 0.
  for (size_t at = 0; at < payload.size(); at += kMaxTransferSize) {
    const int piece = static_cast<int>(std::min<size_t>(kMaxTransferSize, payload.size() - at));
    std::memcpy(staging, payload.data() + at, piece);
    result = RawWrite(staging, piece);
    if (result != piece) {
      LOG(ERROR) << "write data packet error: rtn:" << result;
      return result;
    }
  }
  return static_cast<int>(length);
}

// Returns `length` when everything went out, 0 on a short send that libusb reported as success,
// and the negative libusb error otherwise.
int PeloUsbDevice::RawWrite(const unsigned char* data, int length) {
  if (!handle_) return LIBUSB_ERROR_NO_DEVICE;
  int sent = 0;
  int result = libusb_bulk_transfer(handle_, out_endpoint_, const_cast<unsigned char*>(data),
                                    length, &sent, kWriteTimeoutMs);
  if (result == LIBUSB_SUCCESS) return sent == length ? length : 0;
  if (result == LIBUSB_ERROR_PIPE) {
    // The IN side is the one the camera stalls when it loses the framing.
    ClearInHalt();
    return result;
  }
  if (result == LIBUSB_ERROR_TIMEOUT) {
    LOG(ERROR) << "USB raw write timeout actual_sent_size " << sent;
    return result;
  }
  LOG(ERROR) << "USB raw write Error (error: " << libusb_error_name(result) << ")";
  return result;
}

// The compare-exchange loop retries when another thread took an id in between. Example: clock at
// 1000 and last id 1000 gives 1001, so ids strictly increase and may run ahead of the clock.
uint64_t PeloUsbDevice::NextRequestId() {
  // Two requests in the same microsecond must not share an id: the second response would find
  // no request waiting for it.
  uint64_t now = clock()->NowMicros();
  uint64_t last = last_request_id_.load();
  uint64_t id;
  do {
    id = std::max(now, last + 1);
  } while (!last_request_id_.compare_exchange_weak(last, id));
  return id;
}

// Before StartReadWorker there is no pool: the packet is still sent, but the callback is never
// filed and no response can reach it.
int PeloUsbDevice::Request(Packet packet, ResponseCallback callback) {
  const uint64_t id = NextRequestId();
  packet.set_id(id);
  const uint64_t timeout = IsLongRequest(packet) ? kLongRequestTimeoutUs : kRequestTimeoutUs;
  // Filed before it is sent: the camera may answer before the write returns.
  if (pending_) pending_->Add(id, std::move(callback), timeout);
  int result = WritePacket(packet.SerializeAsString());
  if (result < 0) {
    if (pending_) pending_->Take(id);  // released unrun
    return result;
  }
  // The sweep runs once the request is past its time-out, not at it: the first microsecond
  // after (an id ahead of the clock included), or the request would wait for a later sweep.
  const int64_t due = static_cast<int64_t>(id + timeout + 1 - clock()->NowMicros());
  auto weak = weak_factory_.GetWeakPtr();
  clock()->PostDelayedTask(task_runner_, base::OnceClosure([weak] {
                             if (weak && weak->pending_) weak->pending_->Sweep();
                           }),
                           base::Microseconds(std::max<int64_t>(due, 0)));
  return result;
}

// Reading.

void PeloUsbDevice::StartReadWorker() {
  // Must precede any Request whose response is to be matched by id.
  pending_ = std::make_unique<EventsPool>(clock());
  LOG(INFO) << "USB read worker buffer initialized, starting read worker thread.";
  PostReadWorker();
}

void PeloUsbDevice::PostReadWorker(base::TimeDelta delay) {
  auto weak = weak_factory_.GetWeakPtr();
  task_runner_->PostDelayedTask(FROM_HERE, base::OnceClosure([weak] {
                                  if (weak) weak->ReadWorker();
                                }),
                                delay);
}

// Reads are paused only while no request waits and an update is in progress; the check repeats
// every kReadPausePoll.
void PeloUsbDevice::ReadWorker() {
  // While firmware data is sent and nobody waits for an answer, the camera's packets can wait.
  if (pending_->empty() && ota_status() == static_cast<int>(UpdateStatus::InProgress)) {
    PostReadWorker(kReadPausePoll);
    return;
  }
  // The header read may take up to kMaxTransferSize bytes, but HandleHeader goes on only when
  // exactly kHeaderSize arrived.
  SubmitRead(receive_buffer_, kMaxTransferSize, &PeloUsbDevice::OnHeaderTransfer);
}

// Refused once closing_ is set, so StopReading's cancel cannot be followed by a fresh read. The
// transfer is registered in the map before it is submitted, because its completion looks the
// device up there; on failure it is unregistered and freed.
int PeloUsbDevice::SubmitRead(unsigned char* buffer, int length, libusb_transfer_cb_fn callback) {
  std::lock_guard<std::mutex> lock(reads_lock_);
  if (closing_) return LIBUSB_ERROR_NO_DEVICE;
  int result = LIBUSB_ERROR_NO_DEVICE;
  libusb_transfer* transfer = nullptr;
  if (handle_) {
    transfer = libusb_alloc_transfer(0);
    if (!transfer) {
      result = LIBUSB_ERROR_NO_MEM;
    } else {
      UsbTransferMap::Get().Add(transfer, this);
      libusb_fill_bulk_transfer(transfer, handle_, in_endpoint_, buffer, length, callback, nullptr,
                                0);
      result = libusb_submit_transfer(transfer);
    }
  }
  if (result < 0) {
    LOG(ERROR) << "libusb_submit_transfer (error: " << libusb_strerror(result) << ")";
    if (transfer) {
      UsbTransferMap::Get().Take(transfer);
      libusb_free_transfer(transfer);
    }
    return result;
  }
  ++reads_in_flight_;
  current_read_ = transfer;
  return result;
}

// Balances the count raised by SubmitRead; the notify stays inside the lock so StopReading cannot
// see zero and destroy the device before it.
void PeloUsbDevice::FinishTransfer(libusb_transfer* transfer) {
  {
    std::lock_guard<std::mutex> lock(reads_lock_);
    --reads_in_flight_;
    if (current_read_ == transfer) current_read_ = nullptr;
    // Under the lock: once it is released the device may be gone.
    reads_done_.notify_all();
  }
  libusb_free_transfer(transfer);
}

// Sets closing_ so no new read is chained, cancels the read in flight, then handles events in 100
// ms passes until no read is in flight.
void PeloUsbDevice::StopReading() {
  {
    std::lock_guard<std::mutex> lock(reads_lock_);
    closing_ = true;
    if (current_read_) libusb_cancel_transfer(current_read_);
  }
  // Whoever handles USB events (the wrapper's runner, or this thread) runs the callback.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(reads_lock_);
      if (reads_in_flight_ == 0) return;
    }
    timeval timeout{0, 100000};
    libusb_handle_events_timeout_completed(context_, &timeout, nullptr);
  }
}

void PeloUsbDevice::ClearInHalt() {
  if (handle_) libusb_clear_halt(handle_, in_endpoint_);
}

void LIBUSB_CALL PeloUsbDevice::OnHeaderTransfer(libusb_transfer* transfer) {
  OnReadTransfer(transfer, &PeloUsbDevice::HandleHeader);
}

void LIBUSB_CALL PeloUsbDevice::OnPayloadTransfer(libusb_transfer* transfer) {
  OnReadTransfer(transfer, &PeloUsbDevice::HandlePayload);
}

// Take removes the entry, so each transfer is handled once; a transfer with no device is freed
// without touching any device.
void PeloUsbDevice::OnReadTransfer(libusb_transfer* transfer,
                                   void (PeloUsbDevice::*handle)(libusb_transfer*)) {
  PeloUsbDevice* device = UsbTransferMap::Get().Take(transfer);
  if (!device) {
    LOG(ERROR) << "transfer not found";
    libusb_free_transfer(transfer);
    return;
  }
  (device->*handle)(transfer);
  device->FinishTransfer(transfer);
}

// Any outcome other than a clean kHeaderSize header restarts from ReadWorker; a stall also clears
// the IN halt. Failing statuses are logged once per distinct name across the process, while a
// wrong header length is logged every time.
void PeloUsbDevice::HandleHeader(libusb_transfer* transfer) {
  if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
    if (transfer->actual_length == kHeaderSize) {
      SubmitRead(receive_buffer_ + kHeaderSize, kMaxTransferSize,
                 &PeloUsbDevice::OnPayloadTransfer);
      return;
    }
    LOG(ERROR) << "Read head error (actual_length: " << transfer->actual_length << ")";
  } else {
    std::string name = libusb_error_name(transfer->status);
    std::lock_guard<std::mutex> lock(g_header_error_lock);
    if (name != g_last_header_error) {
      g_last_header_error = name;
      LOG(ERROR) << "Read head error (error: " << name << ")";
    }
  }
  if (transfer->status == LIBUSB_TRANSFER_STALL) ClearInHalt();
  PostReadWorker();
}

// Example: a header announcing 300 bytes with only 200 delivered leaves the payload empty, so the
// packet is logged as a parse error and dropped. A zero length ends the same way.
void PeloUsbDevice::HandlePayload(libusb_transfer* transfer) {
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
    if (transfer->status == LIBUSB_TRANSFER_STALL) ClearInHalt();
    PostReadWorker();
    return;
  }
  std::string payload;
  {
    std::lock_guard<std::mutex> lock(read_lock_);
    const uint32_t length = (uint32_t{receive_buffer_[0]} << 24) |
                            (uint32_t{receive_buffer_[1]} << 16) |
                            (uint32_t{receive_buffer_[2]} << 8) | uint32_t{receive_buffer_[3]};
    // Only bytes this transfer delivered count: a header announcing more is a broken packet.
    const uint32_t received =
        static_cast<uint32_t>(std::clamp(transfer->actual_length, 0, kMaxTransferSize));
    if (length <= received) {
      payload.assign(reinterpret_cast<const char*>(receive_buffer_ + kHeaderSize), length);
    }
    // Cleared so a later short transfer cannot reuse this packet's header or bytes.
    std::memset(receive_buffer_, 0, sizeof(receive_buffer_));
  }
  Packet packet;
  if (!payload.empty() && packet.ParseFromString(payload)) {
    // Id 0, or an id no request waits for (already swept, for instance), sends the packet to
    // RouteUnsolicited instead.
    if (packet.id() > 0 && pending_->Dispatch(packet.id(), payload)) {
      LOG(INFO) << "message id " << packet.id() << " found and triggerd.";
    } else {
      RouteUnsolicited(packet);
    }
  } else {
    LOG(ERROR) << "Event pump parse error, skip to next event";
  }
  PostReadWorker();
}

// Outside device control only the digest error matters. Temperatures and events count only when
// above zero, and an event is passed on as the whole packet, serialized again.
void PeloUsbDevice::RouteUnsolicited(const Packet& packet) {
  if (!packet.has_device_control()) {
    if (packet.has_error() && packet.error().code() == kOtaMd5ErrorCode) OnOtaDigestError();
    return;
  }
  const pelo_usb::pb::DeviceControl& control = packet.device_control();
  switch (control.control_case()) {
    case pelo_usb::pb::DeviceControl::kLog:
      OnLogTransfer(control.log().file());
      break;
    case pelo_usb::pb::DeviceControl::kDeviceInfo:
      if (control.device_info().temperature() > 0 && temperature_callback_) {
        temperature_callback_.Run(control.device_info().temperature(), address_);
      }
      break;
    case pelo_usb::pb::DeviceControl::kOta:
      OnOtaEvent(control.ota());
      break;
    case pelo_usb::pb::DeviceControl::kEvent:
      if (control.event() > 0 && report_callback_) {
        report_callback_.Run(packet.SerializeAsString(), address_);
      }
      break;
    default:
      break;
  }
}

// The camera flag picks the export file; the callback runs only with the path of a transfer that
// finished complete and written.
void PeloUsbDevice::OnLogTransfer(const pelo_usb::pb::LargeFile& file) {
  std::optional<std::string> finished = log_receiver_.Receive(file, type_ == DeviceType::Ai_Camera);
  if (finished && log_exported_callback_) log_exported_callback_.Run(*finished, address_);
}

// Test hooks.

std::unique_ptr<PeloUsbDevice> PeloUsbDevice::CreateDetachedForTesting(
    scoped_refptr<base::SequencedTaskRunner> runner, uint8_t address) {
  return std::unique_ptr<PeloUsbDevice>(new PeloUsbDevice(std::move(runner), address));
}

// Mimics a completed read without USB: the transfer is registered and counted as SubmitRead would,
// so OnReadTransfer and FinishTransfer free it and balance reads_in_flight_. Bytes beyond
// kMaxTransferSize are dropped.
void PeloUsbDevice::CompleteReadForTesting(bool header, libusb_transfer_status status,
                                           const std::string& bytes) {
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  unsigned char* buffer = header ? receive_buffer_ : receive_buffer_ + kHeaderSize;
  const int length = static_cast<int>(std::min<size_t>(bytes.size(), kMaxTransferSize));
  std::memcpy(buffer, bytes.data(), length);
  transfer->buffer = buffer;
  transfer->length = kMaxTransferSize;
  transfer->actual_length = length;
  transfer->status = status;
  UsbTransferMap::Get().Add(transfer, this);
  {
    std::lock_guard<std::mutex> lock(reads_lock_);
    ++reads_in_flight_;
  }
  (header ? OnHeaderTransfer : OnPayloadTransfer)(transfer);
}
