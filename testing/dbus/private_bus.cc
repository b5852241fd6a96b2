/*
 * Starts a dbus-daemon configured as a system bus inside a fresh temporary directory, and stops it
 * again. Start creates the directory and copies the caller's policy files into its system.d. It
 * then writes bus.conf with the chosen default policy and a socket in that directory, spawns the
 * daemon, and reads the daemon's address from a pipe. The destructor sends SIGTERM, reaps the
 * daemon and removes the files Start names. ScopedSystemBusAddress replaces
 * DBUS_SYSTEM_BUS_ADDRESS while it lives and then restores the earlier value, or unsets it if
 * there was none.
 */
#include "private_bus.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

// Passed to posix_spawn so the daemon inherits this process's environment.
extern char** environ;

namespace kel::testing {
namespace {

// What the system bus allows by default (its own system.conf), minus what needs the real
// system: no activation helper, no standard policy directories.
constexpr char kStrictPolicy[] = R"(
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Peer"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus" send_member="UpdateActivationEnvironment"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Debug.Stats"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.systemd1.Activator"/>
  </policy>
)";

// Allows everything, including owning any name and calling any method.
constexpr char kPermissivePolicy[] = R"(
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
)";

// False when either file cannot be opened or the output stream is left failed after the copy.
bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  if (!in || !out) return false;
  out << in.rdbuf();
  return static_cast<bool>(out);
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::Start(const Options& options) {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR is treated the same as an unset one.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kel-bus-XXXXXX";
  if (!mkdtemp(templ.data())) return nullptr;
  // dir_ is set right away, so each later early return destroys bus and its destructor removes
  // what exists. pid_ is still -1, so no kill is sent.
  bus->dir_ = templ;
  // Other users (the unprivileged callers of policy tests) must reach the socket.
  chmod(bus->dir_.c_str(), 0755);
  std::string policy_dir = bus->dir_ + "/system.d";
  mkdir(policy_dir.c_str(), 0755);
  for (size_t i = 0; i < options.policy_files.size(); ++i) {
    // Files are named 0.conf, 1.conf and so on in argument order. The destructor deletes them by
    // the same names, stopping at the first missing index.
    if (!CopyFile(options.policy_files[i], policy_dir + "/" + std::to_string(i) + ".conf")) {
      fprintf(stderr, "private bus: cannot read policy %s\n", options.policy_files[i].c_str());
      return nullptr;
    }
  }
  std::string config = bus->dir_ + "/bus.conf";
  {
    std::ofstream out(config);
    // The caller's policy directory is included after the default policy block, and the socket
    // lives inside dir_, so removing the directory removes the bus endpoint too.
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        << "<busconfig>\n  <type>system</type>\n"
        << "  <listen>unix:path=" << bus->dir_ << "/system_bus_socket</listen>\n"
        << "  <auth>EXTERNAL</auth>\n"
        << (options.strict ? kStrictPolicy : kPermissivePolicy) << "  <includedir>" << policy_dir
        << "</includedir>\n</busconfig>\n";
    // The inner scope closes the file before the daemon is spawned to read it.
    if (!out) return nullptr;
  }

  int fds[2];
  // Both ends are close-on-exec; the dup2 onto fd 3 in the child makes a copy without that flag,
  // so only fd 3 reaches the daemon.
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::string config_arg = "--config-file=" + config;
  // --print-address=3 sends the address to the pipe. --nofork keeps pid as the daemon itself,
  // which is what the destructor signals and reaps.
  const char* argv[] = {"/usr/bin/dbus-daemon", config_arg.c_str(),  "--nofork",
                        "--nopidfile",          "--print-address=3", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // The daemon starts with default signal handling even when the caller blocks SIGTERM (as the
  // private-bus program does), or it could never be stopped.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask plus default handling for every signal, applied together through the flags
  // below.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int err = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that read sees end of file if the daemon exits without
  // printing.
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    fprintf(stderr, "private bus: cannot start dbus-daemon: %s\n", strerror(err));
    return nullptr;
  }
  // The pid is stored before the address is read, so a daemon that never prints an address is
  // still killed and reaped by the destructor.
  bus->pid_ = pid;
  // The daemon prints its address once it listens.
  std::string address;
  char c;
  for (;;) {
    // Reads byte by byte up to the first newline, retrying on EINTR. End of file or an error ends
    // the address early, and an empty result fails Start.
    ssize_t n = read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    address += c;
  }
  close(fds[0]);
  if (address.empty()) return nullptr;  // the destructor reaps the daemon
  bus->address_ = address;
  return bus;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    // SIGTERM, then a blocking wait that retries while interrupted, so the daemon is reaped before
    // its files are removed.
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    std::string policy_dir = dir_ + "/system.d";
    // Unlinks 0.conf, 1.conf and so on until the first index that fails, matching Start's naming.
    for (int i = 0;; ++i) {
      std::string f = policy_dir + "/" + std::to_string(i) + ".conf";
      if (unlink(f.c_str()) != 0) break;
    }
    rmdir(policy_dir.c_str());
    unlink((dir_ + "/bus.conf").c_str());
    unlink((dir_ + "/system_bus_socket").c_str());
    // rmdir succeeds only on an empty directory, so any other file left in it keeps it in place.
    rmdir(dir_.c_str());
  }
}

ScopedSystemBusAddress::ScopedSystemBusAddress(const std::string& address) {
  // had_previous_ tells unset apart from set-to-empty. The value is copied before setenv
  // overwrites it.
  if (const char* previous = getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    had_previous_ = true;
    previous_ = previous;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

ScopedSystemBusAddress::~ScopedSystemBusAddress() {
  // Restores the earlier value, or removes the variable if there was none before.
  if (had_previous_) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace kel::testing
