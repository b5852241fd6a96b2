#include "pelo_usb_device_service.h"

#include "pelo_usb_device_handle.h"

#include <base/logging.h>
#include <base/run_loop.h>
#include <sysexits.h>

PeloUsbDeviceService::PeloUsbDeviceService() : DBusServiceDaemon(kServiceName) {}

// The handle goes before the bus (which the base class holds).
PeloUsbDeviceService::~PeloUsbDeviceService() { handle_.reset(); }

int PeloUsbDeviceService::OnInit() { return DBusServiceDaemon::OnInit(); }

void PeloUsbDeviceService::OnShutdown(int* return_code) {
  if (handle_) {
    // Queries still waiting for a camera are answered now, and their replies sent, while the
    // object they called is still exported: a reply for an object already gone would be built
    // from freed method data, and its caller would wait for the bus's time-out instead.
    handle_->Shutdown();
    base::RunLoop().RunUntilIdle();
    handle_.reset();
    base::RunLoop().RunUntilIdle();
  }
  DBusServiceDaemon::OnShutdown(return_code);
}

void PeloUsbDeviceService::RegisterDBusObjectsAsync(
    brillo::dbus_utils::AsyncEventSequencer* sequencer) {
  // The handle starts USB work at once: opening the cameras and clearing their halts. A second
  // daemon started by mistake must leave the first one's cameras alone, so the name is claimed
  // first (the base claims it again once the object is exported, which then changes nothing).
  // Nothing is served before the loop runs, so no caller sees the name without the object.
  if (!bus_->RequestOwnershipAndBlock(kServiceName, dbus::Bus::REQUIRE_PRIMARY)) {
    LOG(ERROR) << kServiceName << " is owned by another process; the cameras are left alone";
    QuitWithExitCode(EX_UNAVAILABLE);
    return;
  }
  handle_ = std::make_unique<PeloUsbDeviceHandle>(bus_);
  handle_->RegisterAsync(sequencer->GetHandler("Register() failed ", true));
}
