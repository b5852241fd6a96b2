#pragma once

// Daemons on the system bus. DBusServiceDaemon asks its subclass to register its objects and
// claims the well-known name once every registration has completed.

#include <base/memory/scoped_refptr.h>
#include <brillo/daemons/daemon.h>
#include <brillo/dbus/async_event_sequencer.h>
#include <dbus/bus.h>
#include <dbus/object_path.h>

#include <optional>
#include <string>

namespace brillo {

class DBusDaemon : public Daemon {
 public:
  DBusDaemon() = default;
  ~DBusDaemon() override;

 protected:
  // Connects to the system bus; EX_UNAVAILABLE when it cannot.
  int OnInit() override;

  scoped_refptr<dbus::Bus> bus_;
};

class DBusServiceDaemon : public DBusDaemon {
 public:
  explicit DBusServiceDaemon(const std::string& service_name);
  DBusServiceDaemon(const std::string& service_name, const dbus::ObjectPath& object_manager_path);

 protected:
  int OnInit() override;
  void OnShutdown(int* exit_code) override;
  // Register every object; report through handlers taken from sequencer.
  virtual void RegisterDBusObjectsAsync(dbus_utils::AsyncEventSequencer* sequencer);

  std::string service_name_;
  std::optional<dbus::ObjectPath> object_manager_path_;

 private:
  void TakeServiceOwnership(bool success);
};

}  // namespace brillo
