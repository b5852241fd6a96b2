#include "camera_sim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

#if defined(__SANITIZE_THREAD__)
// umockdev's testbed hands the listening socket of an emulated device node to its worker thread
// as a reference-counted closure (UMockdevStartListenClosure, holding the node's path) through
// GLib's main context. GLib's locks are futexes and its reference counts plain atomics, neither
// built for ThreadSanitizer, so when the testbed's caller drops the last reference after the
// worker has read the path, the free looks like a race with that read. The simulator itself
// makes every testbed call under one lock, from one thread at a time; the suppression covers
// only races reported inside libumockdev, for every program that embeds the simulator.
extern "C" const char* __tsan_default_suppressions() { return "race:libumockdev.so.0\n"; }
#endif

namespace camera_sim {

// Shared by the simulator, its devices and the ioctl handlers. `mu` guards every device's
// state. umockdev calls are never made with `mu` held: the testbed waits for its worker
// thread, which may be inside one of our handlers waiting for `mu`.
struct SimCore {
  using Clock = std::chrono::steady_clock;
  // A link that handed over a URB this recently counts as busy (see Options::busy_reap_hold).
  static constexpr std::chrono::milliseconds kBusyLink{20};

  struct Completion {
    UMockdevIoctlClient* client;
    long result;
    int error;
    std::vector<gpointer> unrefs;
  };

  struct Handler {
    SimCore* core;
    std::shared_ptr<SimDevice> device;
    UMockdevIoctlBase* base = nullptr;
  };

  // Holds `mu`; completions queued meanwhile are sent once it is released.
  class Locked {
   public:
    explicit Locked(SimCore* core) : core_(core), lock_(core->mu) {}
    ~Locked() {
      std::vector<Completion> completions;
      completions.swap(core_->completions);
      core_->changed.notify_all();
      lock_.unlock();
      for (auto& c : completions) {
        umockdev_ioctl_client_complete(c.client, c.result, c.error);
        g_object_unref(c.client);
        for (gpointer p : c.unrefs) g_object_unref(p);
      }
    }

   private:
    SimCore* core_;
    std::unique_lock<std::mutex> lock_;
  };

  explicit SimCore(Simulator::Options opts) : options(opts) {
    worker = std::thread([this] { RunWorker(); });
  }

  ~SimCore() { StopWorker(); }

  void StopWorker() {
    {
      std::lock_guard<std::mutex> lock(actions_mu);
      stopping = true;
    }
    actions_cv.notify_all();
    if (worker.joinable()) worker.join();
    // Actions left unrun may hold devices, which hold this core: drop them, outside the lock.
    std::multimap<Clock::time_point, std::function<void()>> left;
    {
      std::lock_guard<std::mutex> lock(actions_mu);
      left.swap(actions);
    }
  }

  void Complete(UMockdevIoctlClient* client, long result, int error,
                std::vector<gpointer> unrefs = {}) {
    g_object_ref(client);
    completions.push_back({client, result, error, std::move(unrefs)});
  }

  void Post(std::chrono::microseconds delay, std::function<void()> action) {
    {
      std::lock_guard<std::mutex> lock(actions_mu);
      actions.emplace(Clock::now() + delay, std::move(action));
    }
    actions_cv.notify_all();
  }

  void RunWorker() {
    std::unique_lock<std::mutex> lock(actions_mu);
    while (!stopping) {
      if (actions.empty()) {
        actions_cv.wait(lock);
        continue;
      }
      auto first = actions.begin();
      if (first->first > Clock::now()) {
        actions_cv.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> action = std::move(first->second);
      actions.erase(first);
      lock.unlock();
      action();
      lock.lock();
    }
  }

  // Hands the oldest reapable URB to a waiting reap, if both exist.
  static void FinishReapLocked(SimCore* core, SimDevice::Client* client);
  static gboolean HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer data);
  static void ClientVanished(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer data);
  static void Submit(SimCore* core, SimDevice* device, SimDevice::Client* client,
                     UMockdevIoctlClient* ioctl_client, UMockdevIoctlData* arg);
  static void Control(SimDevice* device, SimDevice::Urb* urb);

  const Simulator::Options options;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Completion> completions;
  std::map<uint8_t, std::shared_ptr<SimDevice>> devices;
  uint64_t reap_generation = 0;

  std::mutex testbed_mu;  // serialises testbed calls; never taken inside `mu`
  UMockdevTestbed* testbed = nullptr;
  std::map<std::string, std::unique_ptr<Handler>> handlers;  // by device node
  std::vector<std::unique_ptr<Handler>> retired_handlers;
  Simulator* simulator = nullptr;

  std::mutex actions_mu;
  std::condition_variable actions_cv;
  std::multimap<Clock::time_point, std::function<void()>> actions;
  bool stopping = false;
  std::thread worker;
};

struct SimDevice::Urb {
  UMockdevIoctlData* urb = nullptr;     // the host's struct usbdevfs_urb (owned ref)
  UMockdevIoctlData* buffer = nullptr;  // its data buffer (owned ref), null when empty
  size_t record = 0;                    // index into transfers_
  usbdevfs_urb* fields() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
  uint8_t endpoint() const { return fields()->endpoint; }
  ~Urb() {
    if (buffer) g_object_unref(buffer);
    if (urb) g_object_unref(urb);
  }
};

struct SimDevice::Client {
  // umockdev keeps no reference to a client whose request is left pending, so each opening
  // holds one until it vanishes.
  explicit Client(UMockdevIoctlClient* c)
      : client(G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(c), umockdev_ioctl_client_get_type(),
                                          UMockdevIoctlClient)) {}
  ~Client() {
    if (reap_arg) g_object_unref(reap_arg);
    g_object_unref(client);
  }
  int handle = 0;
  UMockdevIoctlClient* client = nullptr;
  std::vector<std::unique_ptr<Urb>> in_flight;
  std::deque<std::unique_ptr<Urb>> reapable;
  UMockdevIoctlData* reap_arg = nullptr;  // owned ref while a reap waits
  uint64_t reap_generation = 0;
  std::chrono::steady_clock::time_point last_reaped;  // when a reap last handed over a URB
};

namespace {

std::string Frame(const std::string& payload) {
  uint32_t length = htonl(static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(&length), 4);
}

}  // namespace

SimDevice::SimDevice(std::shared_ptr<SimCore> core, DeviceModel model, uint8_t address)
    : core_(std::move(core)),
      model_(std::move(model)),
      address_(address),
      behaviour_(std::make_shared<CameraBehaviour>(model_.serial)) {
  char node[64];
  std::snprintf(node, sizeof(node), "/dev/bus/usb/001/%03u", address_);
  devnode_ = node;
}

SimDevice::~SimDevice() = default;

void SimDevice::PruneClientsLocked() {
  // umockdev marks a closed descriptor as disconnected without always saying so, hence the
  // check on every use.
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (umockdev_ioctl_client_get_connected(it->second->client)) {
      ++it;
      continue;
    }
    for (auto& urb : it->second->in_flight) {
      TransferRecord& record = transfers_[urb->record];
      record.completed = true;
      record.status = -ENOENT;  // killed when the descriptor closed
    }
    it = clients_.erase(it);
  }
}

SimDevice::Client* SimDevice::ClientLocked(void* key) {
  auto it = clients_.find(key);
  if (it != clients_.end()) return it->second.get();
  auto client = std::make_unique<Client>(static_cast<UMockdevIoctlClient*>(key));
  client->handle = next_handle_++;
  return clients_.emplace(key, std::move(client)).first->second.get();
}

void SimDevice::CompleteUrbLocked(Urb* urb, int status, int actual_length) {
  usbdevfs_urb* fields = urb->fields();
  fields->status = status;
  fields->actual_length = actual_length;
  TransferRecord& record = transfers_[urb->record];
  record.completed = true;
  record.status = status;
  for (auto& [key, client] : clients_) {
    auto it = std::find_if(client->in_flight.begin(), client->in_flight.end(),
                           [urb](const auto& u) { return u.get() == urb; });
    if (it == client->in_flight.end()) continue;
    client->reapable.push_back(std::move(*it));
    client->in_flight.erase(it);
    SimCore::FinishReapLocked(core_.get(), client.get());
    return;
  }
}

void SimDevice::PumpInLocked() {
  uint8_t in = model_.ControlInEndpoint();
  while (!in_queue_.empty()) {
    Urb* target = nullptr;
    for (auto& [key, client] : clients_) {
      for (auto& urb : client->in_flight) {
        if (urb->endpoint() == in) {
          target = urb.get();
          break;
        }
      }
      if (target) break;
    }
    if (!target) return;
    std::string chunk = std::move(in_queue_.front());
    in_queue_.erase(in_queue_.begin());
    int room = target->fields()->buffer_length;
    if (static_cast<int>(chunk.size()) > room) {
      // The device sent more than the host asked for: babble, as the controller reports it.
      std::memcpy(target->buffer->data, chunk.data(), room);
      transfers_[target->record].data = chunk.substr(0, room);
      CompleteUrbLocked(target, -EOVERFLOW, room);
      continue;
    }
    if (!chunk.empty()) std::memcpy(target->buffer->data, chunk.data(), chunk.size());
    transfers_[target->record].data = chunk;
    CompleteUrbLocked(target, 0, static_cast<int>(chunk.size()));
  }
}

void SimDevice::ReceiveOutLocked(const std::string& bytes) {
  out_stream_ += bytes;
  while (out_stream_.size() >= 4) {
    uint32_t length;
    std::memcpy(&length, out_stream_.data(), 4);
    length = ntohl(length);
    if (out_stream_.size() < 4 + static_cast<size_t>(length)) return;
    std::string payload = out_stream_.substr(4, length);
    out_stream_.erase(0, 4 + static_cast<size_t>(length));
    payloads_.push_back(payload);
    Packet packet;
    if (!packet.ParseFromString(payload)) continue;
    std::shared_ptr<SimDevice> keep =
        core_->devices.count(address_) && core_->devices[address_].get() == this
            ? core_->devices[address_]
            : nullptr;
    if (!keep) continue;
    // Answer from the worker, outside the lock, so a responder may use the public calls.
    if (responder_) {
      Responder responder = responder_;
      core_->Post(responder_delay_, [responder, packet, keep] {
        for (const Packet& reply : responder(packet)) keep->SendPacket(reply);
      });
      continue;
    }
    CameraBehaviour::Answer answer = behaviour_->Respond(packet);
    if (answer.payloads.empty()) continue;
    core_->Post(answer.delay, [payloads = std::move(answer.payloads), keep] {
      for (const std::string& reply : payloads) keep->SendFrame(reply);
    });
  }
}

void SimDevice::VanishLocked() {
  plugged_ = false;
  for (auto& [key, client] : clients_) {
    while (!client->in_flight.empty()) {
      Urb* urb = client->in_flight.front().get();
      CompleteUrbLocked(urb, -ESHUTDOWN, 0);
    }
  }
  in_queue_.clear();
}

void SimDevice::SendPacket(const Packet& packet) { SendFrame(packet.SerializeAsString()); }

void SimDevice::SendEvent(int code) { SendPacket(CameraBehaviour::EventPacket(code)); }

void SimDevice::SendTemperature(int temperature) {
  SendPacket(CameraBehaviour::TemperaturePacket(temperature));
}

void SimDevice::SendFrame(const std::string& payload) {
  SimCore::Locked lock(core_.get());
  if (!plugged_) return;
  in_queue_.push_back(Frame(payload));
  in_queue_.push_back(payload);
  PumpInLocked();
}

void SimDevice::SendRawTransfer(const std::string& bytes) {
  SimCore::Locked lock(core_.get());
  if (!plugged_) return;
  in_queue_.push_back(bytes);
  PumpInLocked();
}

void SimDevice::SetResponder(Responder responder, std::chrono::milliseconds delay) {
  SimCore::Locked lock(core_.get());
  responder_ = std::move(responder);
  responder_delay_ = delay;
}

void SimDevice::SetSilent(bool silent) {
  SimCore::Locked lock(core_.get());
  silent_ = silent;
  if (silent || !plugged_) return;
  // Take whatever the host wrote meanwhile.
  uint8_t out = model_.ControlOutEndpoint();
  for (auto& [key, client] : clients_) {
    for (size_t i = 0; i < client->in_flight.size();) {
      Urb* urb = client->in_flight[i].get();
      if (urb->endpoint() != out) {
        ++i;
        continue;
      }
      int length = urb->fields()->buffer_length;
      std::string data(reinterpret_cast<const char*>(urb->buffer ? urb->buffer->data : nullptr),
                       urb->buffer ? length : 0);
      transfers_[urb->record].data = data;
      CompleteUrbLocked(urb, 0, length);
      ReceiveOutLocked(data);
    }
  }
}

void SimDevice::Stall(uint8_t endpoint) {
  SimCore::Locked lock(core_.get());
  stalled_[endpoint] = true;
  for (auto& [key, client] : clients_) {
    for (size_t i = 0; i < client->in_flight.size();) {
      Urb* urb = client->in_flight[i].get();
      if (urb->endpoint() == endpoint) {
        CompleteUrbLocked(urb, -EPIPE, 0);
      } else {
        ++i;
      }
    }
  }
}

void SimDevice::DropOffAfterOutTransfers(int count) {
  SimCore::Locked lock(core_.get());
  drop_off_after_ = count;
}

void SimDevice::ShortenOutTransfer(int nth, int accepted_bytes) {
  SimCore::Locked lock(core_.get());
  out_faults_[out_transfers_ + nth] = OutFault{.time_out = false, .accepted_bytes = accepted_bytes};
}

void SimDevice::TimeOutOutTransfer(int nth) {
  SimCore::Locked lock(core_.get());
  out_faults_[out_transfers_ + nth] = OutFault{.time_out = true, .accepted_bytes = 0};
}

std::vector<std::string> SimDevice::ReceivedPayloads() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return payloads_;
}

std::vector<SimDevice::Packet> SimDevice::ReceivedPackets() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  std::vector<Packet> packets;
  for (const auto& payload : payloads_) {
    Packet packet;
    if (packet.ParseFromString(payload)) packets.push_back(packet);
  }
  return packets;
}

std::vector<TransferRecord> SimDevice::Transfers() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return transfers_;
}

int SimDevice::OpenHandles() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  int open = 0;
  for (const auto& [key, client] : clients_) {
    open += umockdev_ioctl_client_get_connected(client->client) ? 1 : 0;
  }
  return open;
}

int SimDevice::PendingInTransfers() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  int count = 0;
  for (const auto& [key, client] : clients_) {
    for (const auto& urb : client->in_flight) count += (urb->endpoint() & 0x80) ? 1 : 0;
  }
  return count;
}

int SimDevice::ClearHaltCount(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  auto it = clear_halts_.find(endpoint);
  return it == clear_halts_.end() ? 0 : it->second;
}

int SimDevice::ResetCount() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return resets_;
}

bool SimDevice::plugged() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return plugged_;
}

bool SimDevice::WaitUntil(const std::function<bool(const SimDevice&)>& predicate,
                          std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate uses the public (locking) calls, so it is evaluated without the lock and
  // re-checked on every change notification or every few milliseconds.
  while (!predicate(*this)) {
    std::unique_lock<std::mutex> lock(core_->mu);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    core_->changed.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

bool SimDevice::WaitForPackets(size_t count, std::chrono::milliseconds timeout) {
  return WaitUntil([count](const SimDevice& d) { return d.ReceivedPayloads().size() >= count; },
                   timeout);
}

}  // namespace camera_sim

namespace camera_sim {

void SimCore::FinishReapLocked(SimCore* core, SimDevice::Client* client) {
  if (!client->reap_arg || client->reapable.empty()) return;
  std::unique_ptr<SimDevice::Urb> urb = std::move(client->reapable.front());
  client->reapable.pop_front();
  UMockdevIoctlData* arg = client->reap_arg;
  client->reap_arg = nullptr;
  GError* error = nullptr;
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
  if (!slot) {
    g_clear_error(&error);
    core->Complete(client->client, -1, EFAULT, {arg});
    return;
  }
  umockdev_ioctl_data_set_ptr(slot, 0, urb->urb);
  client->last_reaped = Clock::now();
  // The URB's memory must live until the completion has copied it back to the host.
  std::vector<gpointer> unrefs = {slot, arg, g_object_ref(urb->urb)};
  if (urb->buffer) unrefs.push_back(g_object_ref(urb->buffer));
  core->Complete(client->client, 0, 0, std::move(unrefs));
}

void SimCore::Control(SimDevice* device, SimDevice::Urb* urb) {
  usbdevfs_urb* fields = urb->fields();
  if (!urb->buffer || fields->buffer_length < 8) {
    device->CompleteUrbLocked(urb, -EINVAL, 0);
    return;
  }
  uint8_t* setup = urb->buffer->data;
  uint8_t request_type = setup[0];
  uint8_t request = setup[1];
  uint16_t value = setup[2] | (setup[3] << 8);
  uint16_t length = setup[6] | (setup[7] << 8);
  std::optional<std::string> reply;
  if (request_type == 0x80 && request == 0x06) {  // GET_DESCRIPTOR
    uint8_t type = value >> 8;
    uint8_t index = value & 0xFF;
    if (type == 0x01) reply = device->model_.DeviceDescriptor();
    if (type == 0x02) reply = device->model_.ConfigDescriptor();
    if (type == 0x03 && !device->model_.string_descriptors_fail) {
      reply = device->model_.StringDescriptor(index);
    }
  } else if (!(request_type & 0x80)) {
    reply = std::string();  // plain OUT requests are accepted
  }
  if (!reply) {
    device->CompleteUrbLocked(urb, -EPIPE, 0);
    return;
  }
  size_t room = std::min<size_t>(length, fields->buffer_length - 8);
  size_t n = std::min(room, reply->size());
  std::memcpy(setup + 8, reply->data(), n);
  device->transfers_[urb->record].data = reply->substr(0, n);
  device->CompleteUrbLocked(urb, 0, static_cast<int>(n));
}

void SimCore::Submit(SimCore* core, SimDevice* device, SimDevice::Client* client,
                     UMockdevIoctlClient* ioctl_client, UMockdevIoctlData* arg) {
  GError* error = nullptr;
  auto urb = std::make_unique<SimDevice::Urb>();
  urb->urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
  if (!urb->urb) {
    g_clear_error(&error);
    core->Complete(ioctl_client, -1, EFAULT);
    return;
  }
  usbdevfs_urb* fields = urb->fields();
  if (fields->buffer_length > 0) {
    urb->buffer = umockdev_ioctl_data_resolve(urb->urb, offsetof(usbdevfs_urb, buffer),
                                              fields->buffer_length, &error);
    if (!urb->buffer) {
      g_clear_error(&error);
      core->Complete(ioctl_client, -1, EFAULT);
      return;
    }
    fields = urb->fields();
  }
  TransferRecord record;
  record.handle = client->handle;
  record.endpoint = fields->endpoint;
  record.requested_length = fields->buffer_length;
  bool in = fields->endpoint & 0x80;
  if (fields->type == USBDEVFS_URB_TYPE_CONTROL) {
    record.kind = TransferKind::kControl;
  } else if (fields->type == USBDEVFS_URB_TYPE_BULK ||
             fields->type == USBDEVFS_URB_TYPE_INTERRUPT) {
    record.kind = in ? TransferKind::kBulkIn : TransferKind::kBulkOut;
  }
  urb->record = device->transfers_.size();
  device->transfers_.push_back(record);
  SimDevice::Urb* raw = urb.get();
  client->in_flight.push_back(std::move(urb));
  // The submission itself succeeds before anything happens to the URB.
  core->Complete(ioctl_client, 0, 0);

  if (record.kind == TransferKind::kControl) {
    Control(device, raw);
  } else if (device->stalled_[record.endpoint]) {
    device->CompleteUrbLocked(raw, -EPIPE, 0);
  } else if (record.kind == TransferKind::kBulkIn) {
    device->PumpInLocked();
  } else if (record.kind == TransferKind::kBulkOut && !device->silent_) {
    int length = raw->fields()->buffer_length;
    if (record.endpoint == device->model_.ControlOutEndpoint()) {
      auto fault = device->out_faults_.find(++device->out_transfers_);
      if (fault != device->out_faults_.end()) {
        // The packet being received is lost either way.
        device->out_stream_.clear();
        SimDevice::OutFault what = fault->second;
        device->out_faults_.erase(fault);
        if (what.time_out) return;  // left pending until the host gives up on it
        int accepted = std::clamp(what.accepted_bytes, 0, length);
        device->transfers_[raw->record].data =
            std::string(raw->buffer ? reinterpret_cast<const char*>(raw->buffer->data) : "",
                        raw->buffer ? accepted : 0);
        device->CompleteUrbLocked(raw, 0, accepted);
        return;
      }
    }
    std::string data(raw->buffer ? reinterpret_cast<const char*>(raw->buffer->data) : "",
                     raw->buffer ? length : 0);
    device->transfers_[raw->record].data = data;
    device->CompleteUrbLocked(raw, 0, length);
    if (record.endpoint == device->model_.ControlOutEndpoint()) device->ReceiveOutLocked(data);
    if (device->drop_off_after_ > 0 && --device->drop_off_after_ == 0) {
      uint8_t address = device->address_;
      Simulator* simulator = core->simulator;
      core->Post(std::chrono::milliseconds(0),
                 [simulator, address] { simulator->Unplug(address); });
    }
  }
}

gboolean SimCore::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* ioctl_client,
                              gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  SimCore* core = handler->core;
  SimDevice* device = handler->device.get();
  Locked lock(core);
  device->PruneClientsLocked();
  SimDevice::Client* client = device->ClientLocked(ioctl_client);
  unsigned long request = umockdev_ioctl_client_get_request(ioctl_client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctl_client);
  GError* error = nullptr;

  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    if (client->reap_arg) {  // one reap at a time per opening, as libusb does
      core->Complete(ioctl_client, -1, EBUSY);
      return TRUE;
    }
    client->reap_arg = G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(arg), umockdev_ioctl_data_get_type(),
                                                  UMockdevIoctlData);
    if (!client->reapable.empty()) {
      FinishReapLocked(core, client);
    } else if (!device->plugged_ && client->in_flight.empty()) {
      g_object_unref(client->reap_arg);
      client->reap_arg = nullptr;
      core->Complete(ioctl_client, -1, ENODEV);
    } else if (request == USBDEVFS_REAPURBNDELAY) {
      uint64_t generation = client->reap_generation = ++core->reap_generation;
      std::shared_ptr<SimDevice> keep = handler->device;
      // While the link is busy the host's next submission waits behind this reap.
      const bool busy = Clock::now() - client->last_reaped < kBusyLink;
      const auto hold = busy ? std::min(core->options.busy_reap_hold, core->options.idle_reap_hold)
                             : core->options.idle_reap_hold;
      core->Post(hold, [core, keep, ioctl_client, generation] {
        Locked lock(core);
        auto it = keep->clients_.find(ioctl_client);
        if (it == keep->clients_.end()) return;
        SimDevice::Client* c = it->second.get();
        if (!c->reap_arg || c->reap_generation != generation) return;
        g_object_unref(c->reap_arg);
        c->reap_arg = nullptr;
        core->Complete(ioctl_client, -1, EAGAIN);
      });
    }
    return TRUE;
  }

  if (!device->plugged_) {
    core->Complete(ioctl_client, -1, ENODEV);
    return TRUE;
  }

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
      if (!caps) break;
      *reinterpret_cast<uint32_t*>(caps->data) =
          USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
          USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      core->Complete(ioctl_client, 0, 0, {caps});
      return TRUE;
    }
    case USBDEVFS_CONNECTINFO: {
      UMockdevIoctlData* info =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_connectinfo), &error);
      if (!info) break;
      auto* connect = reinterpret_cast<usbdevfs_connectinfo*>(info->data);
      connect->devnum = device->address_;
      connect->slow = 0;
      core->Complete(ioctl_client, 0, 0, {info});
      return TRUE;
    }
    case USBDEVFS_SUBMITURB:
      Submit(core, device, client, ioctl_client, arg);
      return TRUE;
    case USBDEVFS_DISCARDURB: {
      unsigned long address = *reinterpret_cast<unsigned long*>(arg->data);
      for (auto& urb : client->in_flight) {
        if (urb->urb->client_addr == address) {
          device->CompleteUrbLocked(urb.get(), -ENOENT, 0);
          core->Complete(ioctl_client, 0, 0);
          return TRUE;
        }
      }
      core->Complete(ioctl_client, -1, EINVAL);
      return TRUE;
    }
    case USBDEVFS_CLEAR_HALT: {
      UMockdevIoctlData* endpoint_data =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), &error);
      if (!endpoint_data) break;
      uint8_t endpoint = *reinterpret_cast<unsigned int*>(endpoint_data->data) & 0xFF;
      device->clear_halts_[endpoint]++;
      if (device->model_.clear_halt_fails) {
        core->Complete(ioctl_client, -1, EPIPE, {endpoint_data});
      } else {
        device->stalled_[endpoint] = false;
        core->Complete(ioctl_client, 0, 0, {endpoint_data});
      }
      return TRUE;
    }
    case USBDEVFS_RESET:
      device->resets_++;
      core->Complete(ioctl_client, device->model_.reset_fails ? -1 : 0,
                     device->model_.reset_fails ? EIO : 0);
      return TRUE;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
      core->Complete(ioctl_client, 0, 0);
      return TRUE;
    case USBDEVFS_GETDRIVER:
      core->Complete(ioctl_client, -1, ENODATA);
      return TRUE;
    default:
      core->Complete(ioctl_client, -1, ENOTTY);
      return TRUE;
  }
  g_clear_error(&error);
  core->Complete(ioctl_client, -1, EFAULT);
  return TRUE;
}

void SimCore::ClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  Locked lock(handler->core);
  handler->device->PruneClientsLocked();
}

Simulator::Simulator() : Simulator(Options()) {}

Simulator::Simulator(Options options) : core_(std::make_shared<SimCore>(options)) {
  core_->simulator = this;
  core_->testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(core_->testbed);
  root_dir_ = root;
  g_free(root);
}

Simulator::~Simulator() {
  core_->StopWorker();
  {
    std::lock_guard<std::mutex> lock(core_->testbed_mu);
    // Dropping the testbed stops its worker, after which no handler runs any more.
    g_object_unref(core_->testbed);
    core_->testbed = nullptr;
  }
  for (auto& [node, handler] : core_->handlers) g_object_unref(handler->base);
  for (auto& handler : core_->retired_handlers) g_object_unref(handler->base);
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->devices.clear();
  core_->handlers.clear();
  core_->retired_handlers.clear();
}

bool Simulator::InMockEnvironment() { return umockdev_in_mock_environment(); }

std::shared_ptr<SimDevice> Simulator::Plug(DeviceModel model, uint8_t address) {
  std::lock_guard<std::mutex> testbed_lock(core_->testbed_mu);
  std::shared_ptr<SimDevice> device;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (address == 0) {
      for (int tries = 0; tries < 126 && address == 0; ++tries) {
        uint8_t candidate = next_address_;
        next_address_ = next_address_ >= 127 ? 2 : next_address_ + 1;
        if (!core_->devices.count(candidate)) address = candidate;
      }
      if (address == 0) return nullptr;
    } else if (core_->devices.count(address) || address > 127) {
      return nullptr;
    }
    device.reset(new SimDevice(core_, std::move(model), address));
    core_->devices[address] = device;
  }
  const DeviceModel& m = device->model();
  // One device description in umockdev's record format; adding it creates the sysfs entry and
  // the node and sends the "add" uevent, so the ioctl handler is attached before that.
  char head[512];
  std::snprintf(head, sizeof(head),
                "P: /devices/1-%u\n"
                "N: bus/usb/001/%03u\n"
                "E: DEVNAME=%s\n"
                "E: SUBSYSTEM=usb\n"
                "E: DEVTYPE=usb_device\n"
                "E: BUSNUM=001\n"
                "E: DEVNUM=%03u\n"
                "E: PRODUCT=%x/%x/100\n"
                "E: TYPE=0/0/0\n"
                // libusb expects sysfs values to end with a newline, as the kernel writes them.
                "A: busnum=1\\n\n"
                "A: devnum=%u\\n\n"
                "A: devpath=%u\\n\n"
                "A: dev=189:%u\\n\n"
                "A: idVendor=%04x\\n\n"
                "A: idProduct=%04x\\n\n"
                "A: speed=480\\n\n"
                "A: bConfigurationValue=1\\n\n"
                "A: bNumConfigurations=1\\n\n",
                address, address, device->devnode().c_str(), address, m.vendor_id, m.product_id,
                address, address, address - 1, m.vendor_id, m.product_id);
  std::string record = head;
  auto text_attribute = [&record](const char* name, const std::string& value) {
    if (!value.empty()) record += std::string("A: ") + name + "=" + value + "\\n\n";
  };
  text_attribute("manufacturer", m.manufacturer);
  text_attribute("product", m.product);
  text_attribute("serial", m.serial);
  record += "H: descriptors=";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : m.Descriptors()) {
    record += kHex[c >> 4];
    record += kHex[c & 0xF];
  }
  record += "\n";

  auto old = core_->handlers.find(device->devnode());
  if (old != core_->handlers.end()) {
    umockdev_testbed_detach_ioctl(core_->testbed, device->devnode().c_str(), nullptr);
    core_->retired_handlers.push_back(std::move(old->second));
    core_->handlers.erase(old);
  }
  auto handler = std::make_unique<SimCore::Handler>();
  handler->core = core_.get();
  handler->device = device;
  handler->base = umockdev_ioctl_base_new();
  g_signal_connect(handler->base, "handle-ioctl", G_CALLBACK(SimCore::HandleIoctl), handler.get());
  g_signal_connect(handler->base, "client-vanished", G_CALLBACK(SimCore::ClientVanished),
                   handler.get());
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(core_->testbed, device->devnode().c_str(), handler->base,
                                     &error)) {
    std::fprintf(stderr, "camera_sim: cannot emulate %s: %s\n", device->devnode().c_str(),
                 error ? error->message : "?");
    g_clear_error(&error);
  }
  core_->handlers[device->devnode()] = std::move(handler);
  if (!umockdev_testbed_add_from_string(core_->testbed, record.c_str(), &error)) {
    std::fprintf(stderr, "camera_sim: cannot add %s: %s\n", device->devnode().c_str(),
                 error ? error->message : "?");
    g_clear_error(&error);
  }
  char syspath[64];
  std::snprintf(syspath, sizeof(syspath), "/sys/devices/1-%u", address);
  device->syspath_ = syspath;
  return device;
}

bool Simulator::Unplug(uint8_t address) {
  std::lock_guard<std::mutex> testbed_lock(core_->testbed_mu);
  if (!core_->testbed) return false;
  std::shared_ptr<SimDevice> device;
  {
    SimCore::Locked lock(core_.get());
    auto it = core_->devices.find(address);
    if (it == core_->devices.end()) return false;
    device = it->second;
    core_->devices.erase(it);
    device->VanishLocked();
  }
  // The departure carries the device's properties, so it goes out before the entry is removed.
  umockdev_testbed_uevent(core_->testbed, device->syspath_.c_str(), "remove");
  umockdev_testbed_remove_device(core_->testbed, device->syspath_.c_str());
  return true;
}

std::shared_ptr<SimDevice> Simulator::Find(uint8_t address) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  auto it = core_->devices.find(address);
  return it == core_->devices.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<SimDevice>> Simulator::Devices() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  std::vector<std::shared_ptr<SimDevice>> devices;
  for (const auto& [address, device] : core_->devices) devices.push_back(device);
  return devices;
}

}  // namespace camera_sim
