#include "camera_sim.h"

#include <umockdev.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sim_core.h"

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
