#pragma once

// An object exported on the bus at a path. Adaptors add their interfaces (methods and signal
// descriptions) to sdbus_object(); RegisterAsync then publishes the object and reports the
// outcome on the origin thread. Signals created here are sent only while this object exists.

#include <base/functional/callback.h>
#include <base/memory/scoped_refptr.h>
#include <brillo/dbus/dbus_signal.h>
#include <dbus/bus.h>
#include <dbus/object_path.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sdbus {
class IObject;
}
struct sd_bus_slot;

namespace brillo::dbus_utils {

class ExportedObjectManager;

class DBusObject {
 public:
  using CompletionAction = base::OnceCallback<void(bool success)>;

  DBusObject(ExportedObjectManager* object_manager, const scoped_refptr<dbus::Bus>& bus,
             const dbus::ObjectPath& object_path);
  ~DBusObject();
  DBusObject(const DBusObject&) = delete;
  DBusObject& operator=(const DBusObject&) = delete;

  void RegisterAsync(CompletionAction completion_callback);
  bool RegisterAndBlock();
  bool IsRegistered() const { return registered_; }

  // A signal of this object; the caller keeps a weak reference.
  template <typename... Args>
  std::weak_ptr<DBusSignal<Args...>> RegisterSignal(const std::string& interface_name,
                                                    const std::string& signal_name) {
    auto signal = std::make_shared<DBusSignal<Args...>>(bus_, sdbus_object_.get(), interface_name,
                                                        signal_name);
    signals_.push_back(signal);
    return signal;
  }

  // Declares a method's input signature (before registration). A call whose arguments have
  // another is answered with InvalidArgs "failed to read arguments", as a method handler that
  // cannot read its arguments answers.
  void AddMethodSignature(const std::string& interface_name, const std::string& method_name,
                          const std::string& signature);

  sdbus::IObject& sdbus_object() { return *sdbus_object_; }
  const dbus::ObjectPath& GetObjectPath() const { return object_path_; }
  const scoped_refptr<dbus::Bus>& GetBus() const { return bus_; }

 private:
  scoped_refptr<dbus::Bus> bus_;
  dbus::ObjectPath object_path_;
  std::unique_ptr<sdbus::IObject> sdbus_object_;
  friend struct DBusObjectFilter;

  std::vector<std::shared_ptr<DBusSignalBase>> signals_;
  // method name -> (interface name, input signature)
  std::multimap<std::string, std::pair<std::string, std::string>> signatures_;
  sd_bus_slot* filter_slot_ = nullptr;
  bool registered_ = false;
};

}  // namespace brillo::dbus_utils
