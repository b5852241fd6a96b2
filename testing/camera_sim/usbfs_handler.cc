// The usbdevfs requests libusb makes on an emulated node, answered as the kernel would: URB
// submission, reaping (held while idle, see Simulator::Options), discarding, control transfers,
// halts, resets.
#include <errno.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "camera_sim.h"
#include "sim_core.h"

namespace camera_sim {

// Answers a waiting reap with the oldest finished URB. It does nothing unless a reap is pending
// and a URB is ready. The reap argument is a pointer slot, which is set to the submitted URB;
// failing to resolve the slot answers EFAULT.
void SimCore::FinishReapLocked(SimCore* core, SimDevice::Client* client) {
  if (!client->reap_arg || client->reapable.empty()) return;
  std::unique_ptr<SimDevice::Urb> urb = std::move(client->reapable.front());
  client->reapable.pop_front();
  UMockdevIoctlData* arg = client->reap_arg;
  // Clearing `reap_arg` before completing lets the same opening issue its next reap.
  client->reap_arg = nullptr;
  GError* error = nullptr;
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
  if (!slot) {
    g_clear_error(&error);
    core->Complete(client->client, -1, EFAULT, {arg});
    return;
  }
  umockdev_ioctl_data_set_ptr(slot, 0, urb->urb);
  // `last_reaped` feeds the busy-link test in HandleIoctl.
  client->last_reaped = Clock::now();
  // The URB's memory must live until the completion has copied it back to the host.
  std::vector<gpointer> unrefs = {slot, arg, g_object_ref(urb->urb)};
  if (urb->buffer) unrefs.push_back(g_object_ref(urb->buffer));
  core->Complete(client->client, 0, 0, std::move(unrefs));
}

// The URB buffer starts with the 8-byte setup packet (request type, request, little-endian value,
// index, length) followed by the data area. Only GET_DESCRIPTOR with type 0x80 is answered with
// data: the high byte of value picks device (1), config (2) or string (3), and the low byte is the
// index. Other IN requests stall with -EPIPE, and OUT requests succeed empty.
void SimCore::Control(SimDevice* device, SimDevice::Urb* urb) {
  usbdevfs_urb* fields = urb->fields();
  if (!urb->buffer || fields->buffer_length < 8) {
    device->CompleteUrbLocked(urb, -EINVAL, 0);
    return;
  }
  uint8_t* setup = urb->buffer->data;
  uint8_t request_type = setup[0];
  uint8_t request = setup[1];
  // Setup bytes 2 and 3 of 0x00 and 0x02 give value 0x0200: the configuration descriptor, index 0.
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
  // The reply is cut to the smaller of wLength and the space after the setup packet. For example,
  // wLength 255 with buffer_length 72 gives room 64, and an 18-byte descriptor then copies all 18.
  size_t room = std::min<size_t>(length, fields->buffer_length - 8);
  size_t n = std::min(room, reply->size());
  std::memcpy(setup + 8, reply->data(), n);
  device->transfers_[urb->record].data = reply->substr(0, n);
  device->CompleteUrbLocked(urb, 0, static_cast<int>(n));
}

// Resolves the host's usbdevfs_urb and its data buffer, appends a TransferRecord, acknowledges the
// ioctl, and then acts by transfer type. Resolution failures answer EFAULT before anything is
// recorded.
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
  // Bit 7 of the endpoint address marks IN: 0x81 is IN, 0x02 is OUT.
  bool in = fields->endpoint & 0x80;
  if (fields->type == USBDEVFS_URB_TYPE_CONTROL) {
    record.kind = TransferKind::kControl;
  } else if (fields->type == USBDEVFS_URB_TYPE_BULK ||
             fields->type == USBDEVFS_URB_TYPE_INTERRUPT) {
    // Interrupt URBs are handled exactly like bulk ones.
    record.kind = in ? TransferKind::kBulkIn : TransferKind::kBulkOut;
  }
  // A URB refers to its record by index, which stays valid when later pushes reallocate
  // `transfers_`.
  urb->record = device->transfers_.size();
  device->transfers_.push_back(record);
  SimDevice::Urb* raw = urb.get();
  // `in_flight` now owns the URB; `raw` stays usable while it sits there.
  client->in_flight.push_back(std::move(urb));
  // The submission itself succeeds before anything happens to the URB.
  core->Complete(ioctl_client, 0, 0);

  if (record.kind == TransferKind::kControl) {
    Control(device, raw);
  } else if (device->stalled_[record.endpoint]) {
    device->CompleteUrbLocked(raw, -EPIPE, 0);
  } else if (record.kind == TransferKind::kBulkIn) {
    // IN URBs wait for data; PumpInLocked pairs them with whatever the device has queued.
    device->PumpInLocked();
  } else if (record.kind == TransferKind::kBulkOut && !device->silent_) {
    int length = raw->fields()->buffer_length;
    if (record.endpoint == device->model_.ControlOutEndpoint()) {
      // Faults are keyed by the 1-based count of OUT transfers to the control endpoint, so a fault
      // at 3 hits the third one. Each fault is erased once used.
      auto fault = device->out_faults_.find(++device->out_transfers_);
      if (fault != device->out_faults_.end()) {
        // The packet being received is lost either way.
        device->out_stream_.clear();
        SimDevice::OutFault what = fault->second;
        device->out_faults_.erase(fault);
        if (what.time_out) return;  // left pending until the host gives up on it
        // `accepted_bytes` is clamped to 0..length, so 100 against a 64-byte URB yields 64. Only
        // those bytes are recorded, and none reach ReceiveOutLocked.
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
    // Counts completed OUT transfers down. At zero the device is unplugged from a task posted with
    // no delay, rather than inside this locked handler.
    if (device->drop_off_after_ > 0 && --device->drop_off_after_ == 0) {
      uint8_t address = device->address_;
      Simulator* simulator = core->simulator;
      core->Post(std::chrono::milliseconds(0),
                 [simulator, address] { simulator->Unplug(address); });
    }
  }
}

// Handles every usbdevfs ioctl on an emulated node under the core lock and returns TRUE, so
// umockdev treats each one as answered here. Reaps are allowed after unplug, matching the
// REAP_AFTER_DISCONNECT capability reported below; every other request answers ENODEV once the
// device is unplugged.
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
    // The argument is held until the reap is completed by FinishReapLocked, by the EAGAIN timer
    // below, or by the ENODEV branch.
    client->reap_arg = G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(arg), umockdev_ioctl_data_get_type(),
                                                  UMockdevIoctlData);
    if (!client->reapable.empty()) {
      FinishReapLocked(core, client);
    } else if (!device->plugged_ && client->in_flight.empty()) {
      g_object_unref(client->reap_arg);
      client->reap_arg = nullptr;
      core->Complete(ioctl_client, -1, ENODEV);
    } else if (request == USBDEVFS_REAPURBNDELAY) {
      // The generation ties the timer to this particular reap. If that reap was completed and
      // another started, the numbers differ and the timer does nothing.
      uint64_t generation = client->reap_generation = ++core->reap_generation;
      // The shared pointer keeps the device alive until the timer runs.
      std::shared_ptr<SimDevice> keep = handler->device;
      // While the link is busy the host's next submission waits behind this reap.
      const bool busy = Clock::now() - client->last_reaped < kBusyLink;
      // Taking the min keeps the busy hold from ever exceeding the idle hold.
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
      // A failed resolve breaks out to the EFAULT answer after the switch; the same holds for the
      // other breaks.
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
      // `devnum` is the simulated bus address; `slow` 0 reports a device that is not low speed.
      connect->devnum = device->address_;
      connect->slow = 0;
      core->Complete(ioctl_client, 0, 0, {info});
      return TRUE;
    }
    case USBDEVFS_SUBMITURB:
      Submit(core, device, client, ioctl_client, arg);
      return TRUE;
    case USBDEVFS_DISCARDURB: {
      // The argument is the URB's host address, matched against `client_addr` of the in-flight
      // URBs. A match completes with -ENOENT, as a cancelled URB; no match answers EINVAL.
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
      // Only the low byte, the endpoint address, is used. `clear_halts_` counts every attempt,
      // including failed ones.
      uint8_t endpoint = *reinterpret_cast<unsigned int*>(endpoint_data->data) & 0xFF;
      device->clear_halts_[endpoint]++;
      // With `clear_halt_fails` set the endpoint stays stalled and the ioctl fails with EPIPE.
      if (device->model_.clear_halt_fails) {
        core->Complete(ioctl_client, -1, EPIPE, {endpoint_data});
      } else {
        device->stalled_[endpoint] = false;
        core->Complete(ioctl_client, 0, 0, {endpoint_data});
      }
      return TRUE;
    }
    case USBDEVFS_RESET:
      // `resets_` counts every reset, whether or not the model makes it fail with EIO.
      device->resets_++;
      core->Complete(ioctl_client, device->model_.reset_fails ? -1 : 0,
                     device->model_.reset_fails ? EIO : 0);
      return TRUE;
    // These succeed without changing any state.
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
      core->Complete(ioctl_client, 0, 0);
      return TRUE;
    case USBDEVFS_GETDRIVER:
      // ENODATA tells the host that no kernel driver is bound.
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

// When a client goes away, PruneClientsLocked runs under the core lock to drop state for clients
// that are gone.
void SimCore::ClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  Locked lock(handler->core);
  handler->device->PruneClientsLocked();
}
}  // namespace camera_sim
