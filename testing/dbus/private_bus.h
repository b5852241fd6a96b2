#pragma once

// A private dbus-daemon configured like a system bus, for tests and the demo. Programs reach it
// through DBUS_SYSTEM_BUS_ADDRESS, the standard variable, so they need no knowledge of it.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kel::testing {

class PrivateBus {
 public:
  struct Options {
    // Strict: the system bus's default policy (nobody may own names or call methods unless a
    // policy file says so). Permissive: everything is allowed.
    bool strict = false;
    // Policy files to load, as the system bus loads /usr/share/dbus-1/system.d.
    std::vector<std::string> policy_files;
  };

  // Null when the daemon cannot be started.
  static std::unique_ptr<PrivateBus> Start(const Options& options);
  static std::unique_ptr<PrivateBus> Start() { return Start(Options()); }
  // Stops the daemon and removes its directory.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

 private:
  PrivateBus() = default;

  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// Points DBUS_SYSTEM_BUS_ADDRESS at address while it lives.
class ScopedSystemBusAddress {
 public:
  explicit ScopedSystemBusAddress(const std::string& address);
  ~ScopedSystemBusAddress();
  ScopedSystemBusAddress(const ScopedSystemBusAddress&) = delete;
  ScopedSystemBusAddress& operator=(const ScopedSystemBusAddress&) = delete;

 private:
  bool had_previous_ = false;
  std::string previous_;
};

}  // namespace kel::testing
