#pragma once

// A connection to a message bus on sdbus-c++. Everything on the connection happens on the thread
// that connected it (its origin thread), whose message loop dispatches the bus's messages; other
// threads post to GetOriginTaskRunner(). The system bus is found the standard way
// (DBUS_SYSTEM_BUS_ADDRESS, else the well-known socket).

#include <base/memory/scoped_refptr.h>
#include <base/task/single_thread_task_runner.h>
#include <dbus/object_path.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace sdbus {
class IConnection;
}

namespace dbus {

class ObjectProxy;

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  enum BusType { SESSION, SYSTEM };
  enum ServiceOwnershipOptions { REQUIRE_PRIMARY, REQUIRE_PRIMARY_ALLOW_REPLACEMENT };

  struct Options {
    BusType bus_type = SESSION;
  };

  explicit Bus(const Options& options);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Connects and attaches the connection to the calling thread's message loop.
  bool Connect();
  bool IsConnected() const { return connection_ != nullptr; }
  // Drops proxies and the connection. Called at the latest by the destructor.
  void ShutdownAndBlock();

  // True when this connection owns the name afterwards (also when it already did).
  bool RequestOwnershipAndBlock(const std::string& service_name, ServiceOwnershipOptions options);
  bool ReleaseOwnership(const std::string& service_name);
  // Whether a connection currently owns the name.
  bool NameHasOwner(const std::string& service_name);
  // The unique name of the connection owning the name; empty when nobody does.
  std::string GetNameOwner(const std::string& service_name);
  std::string GetUniqueName() const;

  // One proxy per service and path, owned by the bus.
  ObjectProxy* GetObjectProxy(const std::string& service_name, const ObjectPath& path);

  const scoped_refptr<base::SingleThreadTaskRunner>& GetOriginTaskRunner() const {
    return origin_task_runner_;
  }
  void AssertOnOriginThread() const;

  // The underlying connection, for generated adaptors and proxies (origin thread only).
  sdbus::IConnection& connection();
  // Dispatches whatever is pending on the connection now.
  void ProcessPending();

 private:
  class Watcher;

  // A call to the bus daemon about a name; the answer's default when it fails.
  template <typename Answer>
  Answer AskBusDaemon(const char* method, const std::string& service_name);

  Options options_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::shared_ptr<Watcher> watcher_;
  scoped_refptr<base::SingleThreadTaskRunner> origin_task_runner_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<ObjectProxy>> proxies_;
};

}  // namespace dbus
