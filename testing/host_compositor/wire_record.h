#pragma once

// Structured form of the messages that cross the reference compositor's connections: the
// requests it records and the arguments of the events a test asks it to send.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct wl_message;
union wl_argument;

namespace kel::testing {

// One argument, typed by its wire signature letter: i (int), u (uint), f (fixed), s (string),
// o (object), n (new id), a (array), h (file descriptor).
struct WireArg {
  char type = 'i';
  int64_t number = 0;              // i, u, o (object id, 0 for null), n (new id), h (descriptor)
  double fixed = 0.0;              // f
  std::optional<std::string> str;  // s (absent for a null string)
  std::string interface;           // o and n: the object's interface when known
  std::vector<uint8_t> array;      // a

  static WireArg Int(int32_t v);
  static WireArg Uint(uint32_t v);
  static WireArg Fixed(double v);
  static WireArg String(std::optional<std::string> v);
  static WireArg Object(uint32_t id);  // 0 sends a null object
  static WireArg NewId();              // an object the compositor creates for the event
  static WireArg Array(std::vector<uint8_t> bytes);
  static WireArg Fd(int fd);  // the descriptor is duplicated when sent; the caller keeps it

  int32_t Int() const { return static_cast<int32_t>(number); }
  uint32_t Uint() const { return static_cast<uint32_t>(number); }
  uint32_t Id() const { return static_cast<uint32_t>(number); }
  std::string ToString() const;
};

// One request as received, in arrival order.
struct Request {
  uint64_t seq = 0;  // arrival order over all clients
  int client = 0;    // index of the client connection, in connection order
  uint32_t object_id = 0;
  std::string interface;
  uint32_t version = 0;  // version of the object the request was sent on
  std::string name;
  std::vector<WireArg> args;

  bool Is(const std::string& iface, const std::string& request) const {
    return interface == iface && name == request;
  }
  // "wl_registry@2.bind(1, \"wl_compositor\", 3, new id 4)"
  std::string ToString() const;
};

// The argument letters of a message signature, without versions and nullability marks.
std::string SignatureTypes(const char* signature);

}  // namespace kel::testing
