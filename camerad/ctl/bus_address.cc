/*
 * Picks the bus address pelo-cameractl connects to and checks it before the D-Bus library is asked
 * to connect. ResolveBusAddress falls back from the --bus option to the environment variable and
 * then to the fixed system-bus socket. BusReachable splits the address into ';'-separated entries
 * and decodes each Unix entry's key=value pairs with Unescape. It then tries a real connect on the
 * entry's path or abstract name through Connectable, closing the socket at once.
 */
#include "bus_address.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace cameractl {
namespace {

constexpr char kSystemBusAddress[] = "unix:path=/run/dbus/system_bus_socket";

// D-Bus addresses escape bytes as %XX.
std::string Unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A '%' needs two characters after it to be decoded, e.g. "a%2Fb" becomes "a/b"; a '%' nearer
    // the end is copied unchanged.
    if (value[i] == '%' && i + 2 < value.size()) {
      out += static_cast<char>(std::strtol(value.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

bool Connectable(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name is marked by a leading NUL byte in sun_path, so it is copied one byte in; a
  // name that would fill sun_path with that byte or a path's terminator is refused.
  const size_t offset = abstract ? 1 : 0;
  if (path.empty() || path.size() + offset >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // The length counts the terminator for a filesystem path but not for an abstract name, whose
  // bytes are all significant.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                  path.size() + (abstract ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string ResolveBusAddress(const std::string& option) {
  if (!option.empty()) return option;
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return env && *env ? env : kSystemBusAddress;
}

bool BusReachable(const std::string& address) {
  std::istringstream entries(address);
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    // The first entry that is not "unix:" decides the answer at once, leaving that transport to
    // the D-Bus library; an empty entry, as between two ';', gives false.
    if (entry.rfind("unix:", 0) != 0) return !entry.empty();
    std::map<std::string, std::string> keys;
    std::istringstream pairs(entry.substr(5));
    std::string pair;
    while (std::getline(pairs, pair, ',')) {
      size_t eq = pair.find('=');
      if (eq != std::string::npos) keys[pair.substr(0, eq)] = Unescape(pair.substr(eq + 1));
    }
    if (keys.count("path") && Connectable(keys["path"], false)) return true;
    if (keys.count("abstract") && Connectable(keys["abstract"], true)) return true;
  }
  return false;
}

}  // namespace cameractl
