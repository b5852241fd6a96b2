#pragma once

// A signal of an exported object. Send may be called from any thread: the signal is emitted on
// the bus's origin thread, and only if the signal (and so its object) still exists by then.

#include <base/functional/callback.h>
#include <base/location.h>
#include <base/memory/scoped_refptr.h>
#include <dbus/bus.h>

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IObject.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace brillo::dbus_utils {

class DBusSignalBase {
 public:
  virtual ~DBusSignalBase() = default;
  // The owning object is going away; nothing may be emitted from now on.
  void Detach() { object_ = nullptr; }

 protected:
  DBusSignalBase(scoped_refptr<dbus::Bus> bus, sdbus::IObject* object, std::string interface_name,
                 std::string signal_name)
      : bus_(std::move(bus)),
        object_(object),
        interface_name_(std::move(interface_name)),
        signal_name_(std::move(signal_name)) {}

  scoped_refptr<dbus::Bus> bus_;
  sdbus::IObject* object_;  // touched on the origin thread only
  std::string interface_name_;
  std::string signal_name_;
};

template <typename... Args>
class DBusSignal : public DBusSignalBase, public std::enable_shared_from_this<DBusSignal<Args...>> {
 public:
  DBusSignal(scoped_refptr<dbus::Bus> bus, sdbus::IObject* object, std::string interface_name,
             std::string signal_name)
      : DBusSignalBase(std::move(bus), object, std::move(interface_name), std::move(signal_name)) {}

  bool Send(const Args&... args) {
    const auto& runner = bus_->GetOriginTaskRunner();
    if (runner && runner->RunsTasksInCurrentSequence()) return Emit(args...);
    std::weak_ptr<DBusSignal> weak = this->weak_from_this();
    return runner && runner->PostTask(FROM_HERE, base::OnceClosure([weak, args...] {
                                        if (auto self = weak.lock()) self->Emit(args...);
                                      }));
  }

 private:
  bool Emit(const Args&... args) {
    if (!object_) return false;
    try {
      object_->emitSignal(signal_name_).onInterface(interface_name_).withArguments(args...);
      return true;
    } catch (const sdbus::Error&) {
      return false;
    }
  }
};

}  // namespace brillo::dbus_utils
