// USB cameras, tap devices and other USB devices emulated underneath the real libusb.
//
// A umockdev testbed holds each device's sysfs entry (with the binary "descriptors" attribute
// libusb reads) and its device node; an ioctl handler on the node answers the usbdevfs requests
// libusb makes (capabilities, control transfers for string descriptors, bulk URB submission,
// reaping and discarding, halt clearing, reset). Plugging and unplugging send the uevents
// libusb's hot-plug monitor listens for. The processes using libusb must run with the umockdev
// preload library and UMOCKDEV_DIR = root_dir() (umockdev-wrapper does that for a test binary).
//
// On top of the transport, each SimDevice plays the device side of the packet link: the host
// writes a 4-byte big-endian length and the serialized UsbEventPacket, and the device answers
// in the same framing (the header as its own IN transfer, the payload as the next one). What it
// answers is its CameraBehaviour's business (stored settings, silent, late, garbage), unless a
// test installs a responder of its own.
#ifndef TESTING_CAMERA_SIM_CAMERA_SIM_H_
#define TESTING_CAMERA_SIM_CAMERA_SIM_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_behaviour.h"
#include "device_model.h"
#include "pelo_usb.pb.h"

namespace camera_sim {

enum class TransferKind { kControl, kBulkIn, kBulkOut, kOther };

// One URB the host submitted, as the device saw it.
struct TransferRecord {
  int handle = 0;  // which opening of the device node (1 for the first open, ...)
  TransferKind kind = TransferKind::kOther;
  uint8_t endpoint = 0;
  int requested_length = 0;
  std::string data;  // OUT: the bytes the host sent; IN: the bytes delivered
  bool completed = false;
  int status = 0;  // once completed: 0, -ENOENT (discarded), -EPIPE, -ESHUTDOWN, -EOVERFLOW
};

class Simulator;
struct SimCore;

class SimDevice {
 public:
  using Packet = pelo_usb::pb::UsbEventPacket;
  // Answers one packet the host sent; the returned packets are sent back in order.
  using Responder = std::function<std::vector<Packet>(const Packet&)>;

  ~SimDevice();

  uint8_t address() const { return address_; }
  const DeviceModel& model() const { return model_; }
  const std::string& syspath() const { return syspath_; }
  const std::string& devnode() const { return devnode_; }

  // Device to host. A packet goes out as a 4-byte header transfer and a payload transfer.
  void SendPacket(const Packet& packet);
  void SendFrame(const std::string& payload);
  // One IN transfer carrying exactly these bytes (a short header, garbage, ...).
  void SendRawTransfer(const std::string& bytes);

  // Unsolicited device events and temperature reports, as the camera sends them.
  void SendEvent(int code);
  void SendTemperature(int temperature);

  // Host to device. The camera's own way of answering (scriptable through camera()) applies
  // until a responder is installed; a null responder gives it back.
  CameraBehaviour& camera() { return *behaviour_; }
  void SetResponder(Responder responder,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // While silent, OUT transfers are left pending: the host's writes time out.
  void SetSilent(bool silent);
  // The endpoint answers every transfer with a stall until the host clears its halt.
  void Stall(uint8_t endpoint);
  // After `count` more accepted OUT transfers the device vanishes, as if pulled out mid-packet.
  void DropOffAfterOutTransfers(int count);
  // Faults on one OUT transfer of the control endpoint, counted from now (1 is the next one):
  // the device takes only `accepted_bytes` of it, or leaves it pending so that the host's
  // time-out expires. Either way the device drops the packet it was receiving.
  void ShortenOutTransfer(int nth, int accepted_bytes);
  void TimeOutOutTransfer(int nth);

  // Inspection.
  std::vector<std::string> ReceivedPayloads() const;  // every framed payload, parsed or not
  std::vector<Packet> ReceivedPackets() const;        // those that parsed
  std::vector<TransferRecord> Transfers() const;
  int OpenHandles() const;
  int PendingInTransfers() const;
  int ClearHaltCount(uint8_t endpoint) const;
  int ResetCount() const;
  bool plugged() const;
  // Waits until `predicate` holds for this device (checked whenever its state changes).
  bool WaitUntil(const std::function<bool(const SimDevice&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForPackets(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  friend class Simulator;
  friend struct SimCore;
  struct Urb;
  struct Client;

  SimDevice(std::shared_ptr<SimCore> core, DeviceModel model, uint8_t address);

  // All of these run with core_->mu held.
  void ReceiveOutLocked(const std::string& bytes);
  void PumpInLocked();
  void CompleteUrbLocked(Urb* urb, int status, int actual_length);
  void VanishLocked();
  Client* ClientLocked(void* key);
  void PruneClientsLocked();

  std::shared_ptr<SimCore> core_;
  const DeviceModel model_;
  const uint8_t address_;
  std::string syspath_;
  std::string devnode_;
  bool plugged_ = true;
  bool silent_ = false;
  int drop_off_after_ = -1;
  struct OutFault {
    bool time_out = false;
    int accepted_bytes = 0;
  };
  int out_transfers_ = 0;               // on the control OUT endpoint
  std::map<int, OutFault> out_faults_;  // by ordinal of those transfers
  std::shared_ptr<CameraBehaviour> behaviour_;
  Responder responder_;
  std::chrono::milliseconds responder_delay_{0};
  std::map<uint8_t, bool> stalled_;
  std::map<uint8_t, int> clear_halts_;
  int resets_ = 0;
  int next_handle_ = 1;
  std::string out_stream_;
  std::vector<std::string> payloads_;
  std::vector<TransferRecord> transfers_;
  std::vector<std::string> in_queue_;  // IN transfers waiting for a host read
  std::map<void*, std::unique_ptr<Client>> clients_;
};

class Simulator {
 public:
  struct Options {
    // libusb polls usbfs descriptors for writability, which an emulated node always has; an
    // idle reap is therefore held this long (or until a URB completes) so the host's event
    // loop does not spin.
    std::chrono::microseconds idle_reap_hold{5000};
    // umockdev carries one request of a process at a time, so a held reap also holds the host's
    // next submission: while URBs are being reaped (the last one less than 20 ms ago) an idle
    // reap is held only this long, which sets the pace of a busy link.
    std::chrono::microseconds busy_reap_hold{100};
  };

  Simulator();
  explicit Simulator(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The testbed directory: UMOCKDEV_DIR for processes started later.
  const std::string& root_dir() const { return root_dir_; }

  // Adds the device with its hot-plug arrival. `address` 0 picks the next free one (2..127,
  // wrapping like the kernel does). Returns null if the address is taken.
  std::shared_ptr<SimDevice> Plug(DeviceModel model, uint8_t address = 0);
  // Removes the device with its hot-plug departure: outstanding transfers fail, further
  // requests on its open handles fail with ENODEV.
  bool Unplug(uint8_t address);
  std::shared_ptr<SimDevice> Find(uint8_t address) const;
  std::vector<std::shared_ptr<SimDevice>> Devices() const;

  // True when this process runs with the umockdev preload library and a testbed exists. Ask only
  // once a Simulator exists: asked before, umockdev remembers "no" and sends no arrivals.
  static bool InMockEnvironment();

 private:
  std::shared_ptr<SimCore> core_;
  std::string root_dir_;
  uint8_t next_address_ = 2;
};

}  // namespace camera_sim

#endif  // TESTING_CAMERA_SIM_CAMERA_SIM_H_
