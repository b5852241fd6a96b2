#include "pelo_usb_device_service.h"

#include "pelo_usb_device_handle.h"

PeloUsbDeviceService::PeloUsbDeviceService() : DBusServiceDaemon(kServiceName) {}

// The handle goes before the bus (which the base class holds).
PeloUsbDeviceService::~PeloUsbDeviceService() { handle_.reset(); }

int PeloUsbDeviceService::OnInit() { return DBusServiceDaemon::OnInit(); }

void PeloUsbDeviceService::OnShutdown(int* return_code) {
  DBusServiceDaemon::OnShutdown(return_code);
}

void PeloUsbDeviceService::RegisterDBusObjectsAsync(
    brillo::dbus_utils::AsyncEventSequencer* sequencer) {
  handle_ = std::make_unique<PeloUsbDeviceHandle>(bus_);
  handle_->RegisterAsync(sequencer->GetHandler("Register() failed ", true));
}
