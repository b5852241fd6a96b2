// Which camera submitted each outstanding libusb read: the transfer callbacks find their camera
// here. One map for the process, as libusb's callbacks carry no owner; entries are added at
// submission (on a camera's runner or inside event handling) and taken in the callback.
#ifndef CAMERAD_USB_TRANSFER_MAP_H_
#define CAMERAD_USB_TRANSFER_MAP_H_

#include <libusb.h>

#include <cstddef>
#include <map>
#include <mutex>

class PeloUsbDevice;

class UsbTransferMap {
 public:
  static UsbTransferMap& Get();

  // Points the transfer at device; a transfer already present is repointed, with a warning.
  void Add(libusb_transfer* transfer, PeloUsbDevice* device);
  // Removes the transfer's entry and returns its device, or null when there is none.
  PeloUsbDevice* Take(libusb_transfer* transfer);
  // Removes every entry that points at device.
  void RemoveDevice(const PeloUsbDevice* device);
  size_t size() const;

 private:
  UsbTransferMap() = default;

  mutable std::mutex lock_;
  std::map<libusb_transfer*, PeloUsbDevice*> transfers_;
};

#endif  // CAMERAD_USB_TRANSFER_MAP_H_
