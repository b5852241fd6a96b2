// Which bus pelo-cameractl talks to, and whether anything listens there.
#ifndef CAMERAD_CTL_BUS_ADDRESS_H_
#define CAMERAD_CTL_BUS_ADDRESS_H_

#include <string>

namespace cameractl {

// The address given with --bus, else DBUS_SYSTEM_BUS_ADDRESS, else the system bus's socket.
std::string ResolveBusAddress(const std::string& option);

// Whether a connection to the address can be opened: true when one of its Unix-socket entries
// accepts a connection, or when it has entries of other kinds (left to the D-Bus library).
bool BusReachable(const std::string& address);

}  // namespace cameractl

#endif  // CAMERAD_CTL_BUS_ADDRESS_H_
