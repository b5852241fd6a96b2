// Surfaces as the compositor keeps them: their double-buffered state applied on commit,
// sub-surfaces with their positions and stacking, viewports, frame callbacks; the scene record
// of a surface and the order the render paints them in.

#include <time.h>
#include <wayland-server-protocol.h>

#include <algorithm>

#include "compositor_impl.h"
#include "viewporter-server-protocol.h"

namespace kel::testing {
namespace {

uint32_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic milliseconds truncated to 32 bits, so the value wraps about every 49.7 days.
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// A missing resource reports id 0.
uint32_t IdOf(wl_resource* r) { return r ? wl_resource_get_id(r) : 0u; }

}  // namespace

bool HostCompositor::Impl::HandleSurfaceRequest(const Call& call) {
  Obj* obj = call.obj;
  const std::string& iface = obj->iface;
  const std::string& name = call.name;
  wl_argument* args = call.args;

  // Only objects flagged here are treated as surfaces by the render and by cleanup.
  if (iface == "wl_compositor" && name == "create_surface") {
    ObjOf(call.created[0])->is_surface = true;
  } else if (iface == "wl_subcompositor" && name == "get_subsurface") {
    Obj* sub = ObjOf(call.created[0]);
    Obj* surface = call.Arg(1);
    Obj* parent = call.Arg(2);
    // Rejects a missing surface or parent, a surface as its own parent, and a surface that already
    // has a sub-surface role.
    if (!surface || !parent || surface == parent || surface->role) {
      PostError(call.res, WL_SUBCOMPOSITOR_ERROR_BAD_SURFACE, "bad surface for a sub-surface");
      return false;
    }
    sub->target = surface->res;
    surface->role = sub->res;
    surface->parent = parent->res;
    // A new sub-surface goes on top of its siblings, since children runs bottom to top.
    parent->children.push_back(surface->res);
  } else if (iface == "wl_subsurface") {
    Obj* surface = OurObj(obj->target);
    if (surface && name == "set_position") {
      // The position waits for the parent's commit, which is where Commit applies its children's
      // positions.
      surface->pending_x = args[0].i;
      surface->pending_y = args[1].i;
      surface->pending_position = true;
    } else if (surface && (name == "set_desync" || name == "set_sync")) {
      // Sync mode is recorded at once rather than on commit.
      surface->desync = name == "set_desync";
    } else if (surface && (name == "place_above" || name == "place_below")) {
      Obj* parent = OurObj(surface->parent);
      Obj* sibling = call.Arg(0);
      if (parent && sibling) {
        auto& kids = parent->children;
        // Example: with children [A, B, C], C placed above A removes C, finds A at 0, steps to 1,
        // giving [A, C, B]; placement relative to the parent goes to the front, the bottom of the
        // children.
        std::erase(kids, surface->res);
        // The parent itself sits below all of its sub-surfaces here.
        auto it =
            sibling == parent ? kids.begin() : std::find(kids.begin(), kids.end(), sibling->res);
        // An unknown sibling leaves the iterator at end, so the surface goes on top.
        if (name == "place_above" && it != kids.end() && sibling != parent) ++it;
        kids.insert(it, surface->res);
      }
    }
  } else if (iface == "wl_surface") {
    if (name == "attach") {
      // A null buffer is still an attach; at commit it detaches the current buffer.
      obj->pending_buffer = args[0].o ? reinterpret_cast<wl_resource*>(args[0].o) : nullptr;
      obj->pending_attach = true;
    } else if (name == "set_buffer_transform") {
      obj->pending_transform = args[0].i;
    } else if (name == "damage" || name == "damage_buffer") {
      // Damage is only counted; its rectangles are not kept.
      ++obj->damage_requests;
    } else if (name == "frame") {
      // Callbacks collect until the next commit fires them.
      obj->frame_callbacks.push_back(call.created[0]);
    } else if (name == "commit") {
      Commit(obj);
    }
  } else if (iface == "wp_viewporter" && name == "get_viewport") {
    Obj* surface = call.Arg(1);
    if (!surface || surface->viewport) {
      PostError(call.res, WP_VIEWPORTER_ERROR_VIEWPORT_EXISTS,
                "the surface already has a viewport");
      return false;
    }
    ObjOf(call.created[0])->target = surface->res;
    surface->viewport = call.created[0];
  } else if (iface == "wp_viewport") {
    Obj* surface = OurObj(obj->target);
    if (name == "set_source") {
      // Four -1 values unset the source; otherwise x and y must be at least 0 and width and height
      // above 0, so (0, 0, 0, 10) is an error.
      const bool unset = args[0].f == wl_fixed_from_int(-1) && args[1].f == wl_fixed_from_int(-1) &&
                         args[2].f == wl_fixed_from_int(-1) && args[3].f == wl_fixed_from_int(-1);
      if (!unset && (args[0].f < 0 || args[1].f < 0 || args[2].f <= 0 || args[3].f <= 0)) {
        PostError(call.res, WP_VIEWPORT_ERROR_BAD_VALUE, "negative or zero source rectangle");
        return false;
      }
    } else if (name == "set_destination") {
      const bool unset = args[0].i == -1 && args[1].i == -1;
      if (!unset && (args[0].i <= 0 || args[1].i <= 0)) {
        PostError(call.res, WP_VIEWPORT_ERROR_BAD_VALUE, "negative or zero destination size");
        return false;
      }
    }
    // Values are checked even when the viewport's surface is gone, but stored only when it still
    // exists.
    if (surface && name == "set_source") {
      surface->pending_source = {wl_fixed_to_double(args[0].f), wl_fixed_to_double(args[1].f),
                                 wl_fixed_to_double(args[2].f), wl_fixed_to_double(args[3].f)};
    } else if (surface && name == "set_destination") {
      surface->pending_dst_w = args[0].i;
      surface->pending_dst_h = args[1].i;
    }
  }
  return true;
}

// Clears every back-pointer to the destroyed object; OurObj skips partners that are already gone.
void HostCompositor::Impl::ForgetSurfaceState(Obj* obj) {
  if (obj->is_surface) {
    if (Obj* parent = OurObj(obj->parent)) {
      std::erase(parent->children, obj->res);
    }
    for (wl_resource* child : obj->children) {
      if (Obj* c = OurObj(child)) c->parent = nullptr;
    }
    if (Obj* role = OurObj(obj->role)) role->target = nullptr;
    if (Obj* vp = OurObj(obj->viewport)) vp->target = nullptr;
    if (Obj* remote = OurObj(obj->remote)) remote->target = nullptr;
  }
  if (obj->iface == "wl_subsurface") {
    if (Obj* surface = OurObj(obj->target)) {
      if (Obj* parent = OurObj(surface->parent)) std::erase(parent->children, surface->res);
      surface->parent = nullptr;
      surface->role = nullptr;
    }
  }
  if (obj->iface == "wp_viewport") {
    if (Obj* surface = OurObj(obj->target)) {
      surface->viewport = nullptr;
      // Removing the viewport resets both current and pending source and destination to unset.
      surface->source = surface->pending_source = {-1, -1, -1, -1};
      surface->dst_w = surface->dst_h = surface->pending_dst_w = surface->pending_dst_h = -1;
    }
  }
  if (obj->iface == "wl_callback") {
    // The destroyed callback is removed from every surface's list, so a later commit does not send
    // done to it.
    for (Obj* o : objects_) std::erase(o->frame_callbacks, obj->res);
  }
}

// EndReleases runs before the buffer swap and TakeRelease after it; if TakeRelease posts an error,
// the rest of the pending state is not applied.
void HostCompositor::Impl::Commit(Obj* surface) {
  if (surface->pending_attach) {
    wl_resource* old = surface->buffer;
    EndReleases(surface);
    surface->buffer = surface->pending_buffer;
    surface->pending_attach = false;
    surface->pending_buffer = nullptr;
    // The old buffer is passed after the new one is installed, so BufferReplaced can tell whether
    // it is still shown.
    BufferReplaced(old, surface->buffer);
  }
  if (!TakeRelease(surface)) return;
  surface->transform = surface->pending_transform;
  CommitWindowState(surface);
  surface->source = surface->pending_source;
  surface->dst_w = surface->pending_dst_w;
  surface->dst_h = surface->pending_dst_h;
  // Children's positions apply at the parent's commit, whether they are sync or desync.
  for (wl_resource* child : surface->children) {
    Obj* c = OurObj(child);
    if (c && c->pending_position) {
      c->x = c->pending_x;
      c->y = c->pending_y;
      c->pending_position = false;
    }
  }
  ++surface->commits;
  const uint32_t now = NowMs();
  // Each callback gets the commit time once and is then destroyed.
  for (wl_resource* cb : surface->frame_callbacks) {
    wl_callback_send_done(cb, now);
    wl_resource_destroy(cb);
  }
  surface->frame_callbacks.clear();
}

// An absent buffer, parent or remote surface shows up as id 0.
SurfaceInfo HostCompositor::Impl::SurfaceInfoOf(const Obj* o) const {
  SurfaceInfo s;
  s.id = IdOf(o->res);
  s.buffer = IdOf(o->buffer);
  s.transform = o->transform;
  s.commits = o->commits;
  s.damage_requests = o->damage_requests;
  s.parent = IdOf(o->parent);
  s.x = o->x;
  s.y = o->y;
  s.desync = o->desync;
  for (wl_resource* child : o->children) s.children.push_back(IdOf(child));
  s.has_viewport = o->viewport != nullptr;
  s.source = o->source;
  s.destination_width = o->dst_w;
  s.destination_height = o->dst_h;
  s.window = o->remote != nullptr;
  if (o->bounds) s.bounds = *o->bounds;
  if (Obj* remote = OurObj(o->remote)) {
    s.remote_surface = IdOf(remote->res);
    s.app_id = remote->app_id;
  }
  return s;
}

// ---- render order ----

Image HostCompositor::Impl::RenderOnLoop() {
  // Only surfaces with a remote surface start a tree; any other surface is drawn only as a
  // sub-surface of a window.
  std::vector<Obj*> windows;
  for (Obj* o : objects_) {
    if (o->is_surface && o->remote) windows.push_back(o);
  }
  // Oldest window first, so newer windows paint over older ones.
  std::sort(windows.begin(), windows.end(),
            [](Obj* a, Obj* b) { return a->window_order < b->window_order; });
  std::map<Obj*, RenderBuffer> buffers;
  std::vector<RenderItem> items;
  for (Obj* window : windows) {
    // A window that never committed bounds is drawn at 0, 0.
    const int32_t x = window->bounds ? (*window->bounds)[0] : 0;
    const int32_t y = window->bounds ? (*window->bounds)[1] : 0;
    AddItems(window, x, y, buffers, items);
  }
  return RenderScene(options_.display_width, options_.display_height, items);
}

// Offsets accumulate: a child at (10, 5) in a window at (100, 200) is drawn at (110, 205), and its
// own children add their offsets to that.
void HostCompositor::Impl::AddItems(Obj* surface, int32_t x, int32_t y,
                                    std::map<Obj*, RenderBuffer>& buffers,
                                    std::vector<RenderItem>& items) {
  // A surface without a buffer adds no item, but its children are still drawn.
  if (Obj* buffer = OurObj(surface->buffer)) {
    // Keyed by buffer, so a buffer shown by several surfaces is converted once; items point into
    // the map, whose nodes stay in place as it grows.
    auto [it, made] = buffers.try_emplace(buffer);
    if (made) it->second = RenderBufferOf(buffer);
    items.push_back({&it->second, x, y, surface->source, surface->dst_w, surface->dst_h});
  }
  for (wl_resource* child : surface->children) {
    if (Obj* c = OurObj(child)) AddItems(c, x + c->x, y + c->y, buffers, items);
  }
}

}  // namespace kel::testing
