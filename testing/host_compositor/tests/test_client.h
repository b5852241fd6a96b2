/*
 * Connects a libwayland client to a given socket descriptor and records each global the registry
 * announces and each global removal. A test can then bind an advertised interface by name. The
 * constructor does one roundtrip, so the initial globals are in globals_ before it returns. Later
 * announcements and removals arrive only during a Roundtrip call.
 */
#pragma once

// A bare libwayland client on the test thread, for the reference compositor's own tests.

#include <wayland-client.h>

#include <string>
#include <vector>

namespace kel::testing {

class TestClient {
 public:
  struct Global {
    uint32_t name;
    std::string interface;
    uint32_t version;
  };

  explicit TestClient(int fd) : display_(wl_display_connect_to_fd(fd)) {
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    wl_display_roundtrip(display_);
  }
  ~TestClient() {
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }

  template <typename T>
  T* Bind(const wl_interface* iface, uint32_t version) {
    for (const auto& g : globals_) {
      // The first recorded global with a matching interface name wins, even one that was later
      // removed, because Remove only appends to removed_ and never prunes globals_; the requested
      // version is passed through unchecked.
      if (g.interface == iface->name) {
        return static_cast<T*>(wl_registry_bind(registry_, g.name, iface, version));
      }
    }
    return nullptr;
  }
  // False when libwayland reports a failed roundtrip (a negative result), such as after a protocol
  // error.
  bool Roundtrip() { return wl_display_roundtrip(display_) >= 0; }

  wl_display* display_;
  wl_registry* registry_;
  std::vector<Global> globals_;
  std::vector<uint32_t> removed_;

 private:
  static void Add(void* data, wl_registry*, uint32_t name, const char* iface, uint32_t version) {
    static_cast<TestClient*>(data)->globals_.push_back({name, iface, version});
  }
  static void Remove(void* data, wl_registry*, uint32_t name) {
    static_cast<TestClient*>(data)->removed_.push_back(name);
  }
  static constexpr wl_registry_listener kRegistryListener = {.global = Add,
                                                             .global_remove = Remove};
};

}  // namespace kel::testing
