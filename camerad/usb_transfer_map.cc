/*
 * Process-wide table from libusb transfers to the camera that submitted them, guarded by one
 * mutex: Add records an entry at submission, Take removes and returns it in the callback, and
 * RemoveDevice drops every entry of a camera.
 */
#include "usb_transfer_map.h"

#include <base/logging.h>

UsbTransferMap& UsbTransferMap::Get() {
  // Created once and never deleted.
  static UsbTransferMap* map = new UsbTransferMap();
  return *map;
}

void UsbTransferMap::Add(libusb_transfer* transfer, PeloUsbDevice* device) {
  std::lock_guard<std::mutex> lock(lock_);
  auto [it, inserted] = transfers_.try_emplace(transfer, device);
  if (!inserted) {
    LOG(WARNING) << "transfer already exists";
    it->second = device;
  }
}

PeloUsbDevice* UsbTransferMap::Take(libusb_transfer* transfer) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = transfers_.find(transfer);
  if (it == transfers_.end()) return nullptr;
  PeloUsbDevice* device = it->second;
  transfers_.erase(it);
  return device;
}

void UsbTransferMap::RemoveDevice(const PeloUsbDevice* device) {
  std::lock_guard<std::mutex> lock(lock_);
  std::erase_if(transfers_, [device](const auto& entry) { return entry.second == device; });
}

size_t UsbTransferMap::size() const {
  std::lock_guard<std::mutex> lock(lock_);
  return transfers_.size();
}
