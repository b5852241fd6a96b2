#pragma once

// A remote object (service name + path) seen through the bus. Generated proxies register their
// signal handlers and make their calls on proxy(); this class completes the subscription and
// reports it per signal the way callers expect: (interface, signal, success), on the origin
// thread. A subscription succeeds when the match is in place and the service is on the bus.

#include <base/functional/callback.h>
#include <dbus/object_path.h>

#include <climits>
#include <memory>
#include <string>

namespace sdbus {
class IProxy;
}

namespace dbus {

class Bus;

class ObjectProxy {
 public:
  // Calls without an explicit time-out wait this long (the bus library's default, 25 s).
  static constexpr int TIMEOUT_USE_DEFAULT = -1;
  static constexpr int TIMEOUT_INFINITE = INT_MAX;

  using OnConnectedCallback = base::OnceCallback<void(
      const std::string& interface_name, const std::string& signal_name, bool success)>;

  ObjectProxy(Bus* bus, const std::string& service_name, const ObjectPath& path);
  ~ObjectProxy();
  ObjectProxy(const ObjectProxy&) = delete;
  ObjectProxy& operator=(const ObjectProxy&) = delete;

  sdbus::IProxy& proxy() { return *proxy_; }
  const std::string& service_name() const { return service_name_; }
  const ObjectPath& object_path() const { return path_; }

  // Subscribes the handlers registered on proxy() so far (done once; later calls only report).
  // Then posts on_connected(interface, signal, success) to the origin thread.
  void ConnectToSignal(const std::string& interface_name, const std::string& signal_name,
                       OnConnectedCallback on_connected);

 private:
  Bus* bus_;
  std::string service_name_;
  ObjectPath path_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  bool registration_finished_ = false;
  bool subscribed_ = false;
};

}  // namespace dbus
