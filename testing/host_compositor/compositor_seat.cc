// The seat: what a new keyboard is told (keymap, repeat rate), and input events sent to a
// client's latest pointer, keyboard, touch or gaming objects.

#include <sys/mman.h>
#include <wayland-server-protocol.h>

#include <cstring>

#include "compositor_impl.h"

namespace kel::testing {
namespace {

// A US layout, as a host keyboard describes it.
constexpr char kKeymap[] =
    "xkb_keymap {\n"
    "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
    "  xkb_types { include \"complete\" };\n"
    "  xkb_compat { include \"complete\" };\n"
    "  xkb_symbols { include \"pc+us+inet(evdev)\" };\n"
    "};\n";

Fd KeymapFile() {
  Fd fd(memfd_create("kel-keymap", MFD_CLOEXEC));
  if (fd.get() < 0) return fd;
  if (write(fd.get(), kKeymap, sizeof(kKeymap)) != static_cast<ssize_t>(sizeof(kKeymap))) {
    return Fd();
  }
  return fd;
}

}  // namespace

bool HostCompositor::Impl::HandleSeatRequest(const Call& call) {
  if (call.obj->iface != "wl_seat" || call.name != "get_keyboard" || !call.created[0]) return true;
  wl_resource* keyboard = call.created[0];
  Fd keymap = KeymapFile();
  if (keymap.get() >= 0) {
    wl_keyboard_send_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, keymap.get(),
                            sizeof(kKeymap));
  }
  if (wl_resource_get_version(keyboard) >= WL_KEYBOARD_REPEAT_INFO_SINCE_VERSION) {
    wl_keyboard_send_repeat_info(keyboard, 25, 600);
  }
  return true;
}

HostCompositor::Impl::Obj* HostCompositor::Impl::LatestObject(wl_client* client,
                                                              const std::string& iface) const {
  Obj* latest = nullptr;
  for (Obj* o : objects_) {
    if (o->iface != iface || wl_resource_get_client(o->res) != client) continue;
    if (!latest || o->made > latest->made) latest = o;
  }
  return latest;
}

bool HostCompositor::SendToLatest(const std::string& interface, const std::string& event,
                                  const std::vector<WireArg>& args, uint32_t* new_id, int client) {
  bool ok = false;
  Run([&] {
    wl_client* c = impl_->LockedClientAt(client);
    Impl::Obj* target = c ? impl_->LatestObject(c, interface) : nullptr;
    if (target) ok = impl_->Post(target->res, event, args, new_id);
    if (c) wl_client_flush(c);  // input goes out at once, not with the loop's next turn
  });
  return ok;
}

uint32_t HostCompositor::WindowSurface(const std::string& app_id, int client) {
  uint32_t id = 0;
  Run([&] {
    wl_client* c = impl_->LockedClientAt(client);
    Impl::Obj* surface = c ? impl_->WindowByAppId(c, app_id) : nullptr;
    if (surface) id = wl_resource_get_id(surface->res);
  });
  return id;
}

}  // namespace kel::testing
