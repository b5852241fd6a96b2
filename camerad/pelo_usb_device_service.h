/*
 * Daemon that claims its bus name before creating the device handle, lets the handle export the
 * camera interface, and on shutdown drains the handle's replies before the base class releases the
 * bus.
 */
#pragma once

// The daemon: claims "ostrel.PeloUsbDeviceService" on the system bus once its device handle is
// exported.

#include <brillo/daemons/dbus_daemon.h>
#include <brillo/dbus/async_event_sequencer.h>

#include <memory>

class PeloUsbDeviceHandle;

class PeloUsbDeviceService : public brillo::DBusServiceDaemon {
 public:
  static constexpr char kServiceName[] = "ostrel.PeloUsbDeviceService";

  PeloUsbDeviceService();
  ~PeloUsbDeviceService() override;
  PeloUsbDeviceService(const PeloUsbDeviceService&) = delete;
  PeloUsbDeviceService& operator=(const PeloUsbDeviceService&) = delete;

 protected:
  int OnInit() override;
  void OnShutdown(int* return_code) override;
  void RegisterDBusObjectsAsync(brillo::dbus_utils::AsyncEventSequencer* sequencer) override;

 private:
  // Null until the name is claimed; reset in OnShutdown.
  std::unique_ptr<PeloUsbDeviceHandle> handle_;
};
