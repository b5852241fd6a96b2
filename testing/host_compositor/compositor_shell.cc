// The remote shell: a surface given a remote surface is a window, placed by the bounds it asks
// for once it commits; a remote output describes the internal display.

#include "compositor_impl.h"
#include "remote-shell-unstable-v2-server-protocol.h"

namespace kel::testing {

// Returns false only after posting the role error; every other request, including one from another
// interface, returns true.
bool HostCompositor::Impl::HandleShellRequest(const Call& call) {
  Obj* obj = call.obj;
  const std::string& iface = obj->iface;
  const std::string& name = call.name;
  wl_argument* args = call.args;

  if (iface == "zcr_remote_shell_v2" && name == "get_remote_surface") {
    Obj* surface = call.Arg(1);
    // A remote surface already set is the only role checked here.
    if (!surface || surface->remote) {
      PostError(call.res, ZCR_REMOTE_SHELL_V2_ERROR_ROLE, "the surface already has a role");
      return false;
    }
    // The link is kept in both directions, so whichever side is destroyed first can clear the
    // other.
    ObjOf(call.created[0])->target = surface->res;
    surface->remote = call.created[0];
    // Increasing order numbers let the render stack older windows below newer ones.
    surface->window_order = ++windows_made_;
  } else if (iface == "zcr_remote_surface_v2" && name == "set_bounds_in_output") {
    if (Obj* surface = OurObj(obj->target)) {
      // Arguments 1 to 4 are kept as x, y, w, h and wait for the surface's next commit.
      surface->pending_bounds = std::array<int32_t, 4>{args[1].i, args[2].i, args[3].i, args[4].i};
    }
  } else if (iface == "zcr_remote_surface_v2" && name == "set_app_id") {
    // A null app id is stored as an empty string.
    obj->app_id = args[0].s ? args[0].s : "";
  } else if (iface == "zcr_remote_shell_v2" && name == "get_remote_output" &&
             options_.announce_display) {
    // Reached only with announce_display; otherwise the remote output announces nothing.
    wl_resource* out = call.created[0];
    Post(out, "display_id", {WireArg::Uint(0), WireArg::Uint(1)});
    Post(out, "port", {WireArg::Uint(0)});
    const auto& in = options_.insets;
    Post(out, "insets",
         {WireArg::Int(in[0]), WireArg::Int(in[1]), WireArg::Int(in[2]), WireArg::Int(in[3])});
  }
  return true;
}

void HostCompositor::Impl::CommitWindowState(Obj* surface) {
  // pending_bounds is not cleared, so each later commit reapplies the last requested bounds.
  if (surface->pending_bounds) surface->bounds = surface->pending_bounds;
}

HostCompositor::Impl::Obj* HostCompositor::Impl::WindowByAppId(wl_client* client,
                                                               const std::string& app_id) const {
  // objects_ is ordered by pointer, so if two windows share an app id, which one is returned
  // depends on their addresses.
  for (Obj* o : objects_) {
    if (!o->is_surface || wl_resource_get_client(o->res) != client) continue;
    if (Obj* remote = OurObj(o->remote); remote && remote->app_id == app_id) return o;
  }
  return nullptr;
}

// Destroying the remote surface ends the window: both bounds are dropped and the surface is no
// longer rendered.
void HostCompositor::Impl::ForgetShellState(Obj* obj) {
  if (obj->iface == "zcr_remote_surface_v2") {
    if (Obj* surface = OurObj(obj->target)) {
      surface->remote = nullptr;
      surface->bounds.reset();
      surface->pending_bounds.reset();
    }
  }
}

}  // namespace kel::testing
