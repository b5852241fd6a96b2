// A device's state and what tests script on it: packets it sends, faults, and what it received.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "camera_sim.h"
#include "sim_core.h"

namespace camera_sim {

namespace {

// Builds only the 4-byte big-endian length header, not header plus payload. SendFrame queues
// header and payload as two separate chunks, so the host reads them in two transfers. A 300-byte
// payload gives the header bytes 00 00 01 2C.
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
  // Every device sits on bus 001, with its address zero-padded to three digits, so address 7
  // becomes /dev/bus/usb/001/007.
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
    // URBs of a vanished opening are never made reapable. Their records are closed as killed, and
    // erasing the Client drops the URBs along with the references they hold.
    for (auto& urb : it->second->in_flight) {
      TransferRecord& record = transfers_[urb->record];
      record.completed = true;
      record.status = -ENOENT;  // killed when the descriptor closed
    }
    it = clients_.erase(it);
  }
}

// Openings are keyed by the umockdev client pointer, so repeated requests from one descriptor
// share a Client. Each new descriptor gets a fresh one with the next handle number, and the Client
// constructor takes the reference that keeps it alive.
SimDevice::Client* SimDevice::ClientLocked(void* key) {
  auto it = clients_.find(key);
  if (it != clients_.end()) return it->second.get();
  auto client = std::make_unique<Client>(static_cast<UMockdevIoctlClient*>(key));
  client->handle = next_handle_++;
  return clients_.emplace(key, std::move(client)).first->second.get();
}

// Writes the outcome into the host's own usbdevfs_urb, so a reap hands back status and
// actual_length, and mirrors it into the transfer record. The URB then moves to the back of its
// opening's reapable queue, and a waiting reap gets the oldest one. Callers looping over in_flight
// must not advance their index after this call, because the URB has been removed.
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
    // Each URB belongs to one opening, so the search stops at the first owner. A URB held by none
    // only has its fields and record updated.
    return;
  }
}

// Each queued chunk fills exactly one IN URB on the control-in endpoint, taken from the openings
// in map order, so a header and its payload become two transfers. When no such URB is in flight,
// the loop returns and the rest stays queued.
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
    // For example, a 600-byte chunk sent into a 512-byte buffer has 512 bytes copied and recorded
    // and completes with -EOVERFLOW and length 512. The last 88 bytes are lost, not requeued.
    if (static_cast<int>(chunk.size()) > room) {
      // The device sent more than the host asked for: babble, as the controller reports it.
      std::memcpy(target->buffer->data, chunk.data(), room);
      transfers_[target->record].data = chunk.substr(0, room);
      CompleteUrbLocked(target, -EOVERFLOW, room);
      continue;
    }
    // An empty chunk copies nothing but still completes a URB with length 0.
    if (!chunk.empty()) std::memcpy(target->buffer->data, chunk.data(), chunk.size());
    transfers_[target->record].data = chunk;
    CompleteUrbLocked(target, 0, static_cast<int>(chunk.size()));
  }
}

// Gathers host writes into one stream and cuts it into frames: a 4-byte big-endian length, then
// that many payload bytes, whatever the transfer boundaries. A header 00 00 00 10 followed by 16
// bytes yields one 16-byte payload. A frame still short of bytes waits for the next write.
void SimDevice::ReceiveOutLocked(const std::string& bytes) {
  out_stream_ += bytes;
  while (out_stream_.size() >= 4) {
    uint32_t length;
    std::memcpy(&length, out_stream_.data(), 4);
    length = ntohl(length);
    if (out_stream_.size() < 4 + static_cast<size_t>(length)) return;
    std::string payload = out_stream_.substr(4, length);
    out_stream_.erase(0, 4 + static_cast<size_t>(length));
    // Every complete payload is recorded, even one that fails to parse; only parsed packets are
    // answered.
    payloads_.push_back(payload);
    Packet packet;
    if (!packet.ParseFromString(payload)) continue;
    // Answers hold a shared_ptr so the device outlives the queued action. A device no longer
    // registered at its address, whether unplugged or replaced, gets no answer queued.
    std::shared_ptr<SimDevice> keep =
        core_->devices.count(address_) && core_->devices[address_].get() == this
            ? core_->devices[address_]
            : nullptr;
    if (!keep) continue;
    // Answer from the worker, outside the lock, so a responder may use the public calls.
    if (responder_) {
      // Copied so that a later SetResponder leaves answers already queued unchanged.
      Responder responder = responder_;
      core_->Post(responder_delay_, [responder, packet, keep] {
        for (const Packet& reply : responder(packet)) keep->SendPacket(reply);
      });
      continue;
    }
    // Without a responder, the built-in behaviour answers after its own delay. An empty answer, as
    // for set commands, queues nothing.
    CameraBehaviour::Answer answer = behaviour_->Respond(packet);
    if (answer.payloads.empty()) continue;
    core_->Post(answer.delay, [payloads = std::move(answer.payloads), keep] {
      for (const std::string& reply : payloads) keep->SendFrame(reply);
    });
  }
}

// Each in-flight URB of every opening completes with -ESHUTDOWN. The inner loop ends because
// CompleteUrbLocked removes the front URB each time. Queued IN data is dropped, and the send calls
// queue nothing while unplugged.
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

// Queues two chunks, header then payload, so the host needs two IN transfers per packet.
void SimDevice::SendFrame(const std::string& payload) {
  SimCore::Locked lock(core_.get());
  if (!plugged_) return;
  in_queue_.push_back(Frame(payload));
  in_queue_.push_back(payload);
  PumpInLocked();
}

// Queues one chunk as given, with no header. The host receives it as a single transfer, cut with
// -EOVERFLOW if it is longer than the buffer.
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

// Turning silence off completes every OUT URB in flight with its full buffer length and feeds the
// bytes to the framing as if just received. `i` is not advanced, because each completion removes
// that URB.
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

// The stall is remembered per endpoint, and each URB already in flight on it fails with -EPIPE.
// `i` stays put because completion removes the URB.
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

// Faults are keyed by position counted from the OUT transfers already made, so nth is relative to
// now. In the tests, ShortenOutTransfer(2, 10) cuts the second write after the call to 10 bytes. A
// later fault for the same transfer replaces the earlier one.
void SimDevice::ShortenOutTransfer(int nth, int accepted_bytes) {
  SimCore::Locked lock(core_.get());
  out_faults_[out_transfers_ + nth] = OutFault{.time_out = false, .accepted_bytes = accepted_bytes};
}

void SimDevice::TimeOutOutTransfer(int nth) {
  SimCore::Locked lock(core_.get());
  out_faults_[out_transfers_ + nth] = OutFault{.time_out = true, .accepted_bytes = 0};
}

// Returns a copy taken under `mu`, including payloads that failed to parse.
std::vector<std::string> SimDevice::ReceivedPayloads() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return payloads_;
}

// Skips payloads that fail to parse, so the result can be shorter than ReceivedPayloads.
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

// Counts only openings that umockdev still reports as connected, since closed ones may linger in
// clients_ until the next prune.
int SimDevice::OpenHandles() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  int open = 0;
  for (const auto& [key, client] : clients_) {
    open += umockdev_ioctl_client_get_connected(client->client) ? 1 : 0;
  }
  return open;
}

// Bit 0x80 of an endpoint address marks IN, so this counts waiting reads on any IN endpoint across
// all openings.
int SimDevice::PendingInTransfers() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  int count = 0;
  for (const auto& [key, client] : clients_) {
    for (const auto& urb : client->in_flight) count += (urb->endpoint() & 0x80) ? 1 : 0;
  }
  return count;
}

// An endpoint that was never cleared counts as 0.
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

// The deadline is tested only after a failed check, so a zero timeout still checks once. Each wait
// lasts at most 10 ms, so changes that send no notification are still seen.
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

// Counts raw payloads, including unparsable ones.
bool SimDevice::WaitForPackets(size_t count, std::chrono::milliseconds timeout) {
  return WaitUntil([count](const SimDevice& d) { return d.ReceivedPayloads().size() >= count; },
                   timeout);
}

}  // namespace camera_sim
