// The globals the compositor advertises, what each announces to a client that binds it, and the
// vsync updates of the timing objects.

#include <time.h>
#include <wayland-server-protocol.h>

#include "aura-shell-server-protocol.h"
#include "compositor_impl.h"
#include "gaming-input-unstable-v2-server-protocol.h"
#include "linux-dmabuf-unstable-v1-server-protocol.h"
#include "linux-explicit-synchronization-unstable-v1-server-protocol.h"
#include "presentation-time-server-protocol.h"
#include "remote-shell-unstable-v1-server-protocol.h"
#include "remote-shell-unstable-v2-server-protocol.h"
#include "surface-augmenter-server-protocol.h"
#include "text-input-unstable-v1-server-protocol.h"
#include "viewporter-server-protocol.h"
#include "vsync-feedback-unstable-v1-server-protocol.h"

namespace kel::testing {
namespace {

// Every interface the compositor can advertise as a global.
const wl_interface* const kGlobalInterfaces[] = {
    &wl_compositor_interface,
    &wl_subcompositor_interface,
    &wl_output_interface,
    &wl_seat_interface,
    &wl_shm_interface,
    &wl_shell_interface,
    &wl_data_device_manager_interface,
    &zwp_linux_dmabuf_v1_interface,
    &zwp_linux_explicit_synchronization_v1_interface,
    &wp_viewporter_interface,
    &wp_presentation_interface,
    &zwp_text_input_manager_v1_interface,
    &zcr_vsync_feedback_v1_interface,
    &surface_augmenter_interface,
    &zaura_shell_interface,
    &zcr_gaming_input_v2_interface,
    &zcr_remote_shell_v1_interface,
    &zcr_remote_shell_v2_interface,
};

// Compares the protocol name of each interface in kGlobalInterfaces in turn and returns the first
// match; an unknown name gives nullptr, and AddGlobalOnLoop then returns 0.
const wl_interface* FindGlobalInterface(const std::string& name) {
  for (const wl_interface* iface : kGlobalInterfaces) {
    if (name == iface->name) return iface;
  }
  return nullptr;
}
}  // namespace

// Every entry asks for version 0, which AddGlobalOnLoop turns into the highest version the
// interface declares; if every creation succeeds, the globals get registry names 1 to 17 in this
// list's order.
std::vector<GlobalSpec> HostCompositorOptions::DefaultGlobals() {
  return {
      {"wl_compositor", 0},
      {"zwp_linux_dmabuf_v1", 0},
      {"wl_subcompositor", 0},
      {"wl_output", 0},
      {"zcr_vsync_feedback_v1", 0},
      {"surface_augmenter", 0},
      {"wp_viewporter", 0},
      {"wp_presentation", 0},
      {"wl_seat", 0},
      {"zwp_linux_explicit_synchronization_v1", 0},
      {"zaura_shell", 0},
      {"wl_shell", 0},
      {"zcr_gaming_input_v2", 0},
      {"zcr_remote_shell_v1", 0},
      {"zcr_remote_shell_v2", 0},
      {"zwp_text_input_manager_v1", 0},
      {"wl_shm", 0},
  };
}

// Returns the new global's registry name, or 0 for an unknown name or a failed creation; 0 never
// collides with a real name because the counter starts at 1.
uint32_t HostCompositor::Impl::AddGlobalOnLoop(const std::string& name, uint32_t version) {
  const wl_interface* iface = FindGlobalInterface(name);
  if (!iface) return 0;
  // Clamps the request, so version 0, or 99 for an interface that declares 4, both become 4.
  if (version == 0 || version > static_cast<uint32_t>(iface->version)) {
    version = iface->version;
  }
  // The record is heap-allocated because its address is the global's user data, and it must stay
  // valid when globals_ grows.
  auto rec = std::make_unique<GlobalRec>();
  rec->impl = this;
  rec->iface = iface;
  rec->global = wl_global_create(display_, iface, version, rec.get(), &Impl::Bind);
  if (!rec->global) return 0;
  // The name is taken only after wl_global_create succeeded, so a failed creation uses up no name.
  rec->name = RegistryName(rec->global);
  // Tests read globals_ from other threads while this runs on the loop thread.
  std::lock_guard<std::mutex> lock(mu_);
  globals_.push_back(std::move(rec));
  return globals_.back()->name;
}

// libwayland assigns names from 1 upwards in creation order and never reuses them.

void HostCompositor::Impl::Bind(wl_client* client, void* data, uint32_t version, uint32_t id) {
  // data is the GlobalRec given to wl_global_create, which also supplies the interface to
  // instantiate.
  auto* g = static_cast<GlobalRec*>(data);
  Impl* self = g->impl;
  // The resource is made at the version the client bound; a null result leaves nothing to
  // announce.
  wl_resource* res = self->CreateResource(client, g->iface, version, id);
  if (!res) return;
  self->OnBound(res);
}

void HostCompositor::Impl::OnBound(wl_resource* res) {
  // Dispatches on the resource's class name; interfaces not listed here announce nothing on bind.
  const std::string iface = wl_resource_get_class(res);
  const uint32_t version = wl_resource_get_version(res);
  if (iface == "wl_seat") {
    Post(res, "capabilities", {WireArg::Uint(options_.seat_capabilities)});
    // The name event exists only from version 2 of wl_seat.
    if (version >= 2) Post(res, "name", {WireArg::String("seat0")});
  } else if (iface == "wl_shm") {
    // These are the two formats the wl_shm protocol requires every compositor to support.
    Post(res, "format", {WireArg::Uint(WL_SHM_FORMAT_ARGB8888)});
    Post(res, "format", {WireArg::Uint(WL_SHM_FORMAT_XRGB8888)});
  } else if (iface == "zwp_linux_dmabuf_v1") {
    // Sends one format event per configured dmabuf format, and from version 3 also a modifier
    // event whose 64-bit modifier 0 is split into high and low 32-bit halves.
    for (uint32_t f : options_.dmabuf_formats) {
      Post(res, "format", {WireArg::Uint(f)});
      if (version >= 3) {
        Post(res, "modifier", {WireArg::Uint(f), WireArg::Uint(0), WireArg::Uint(0)});
      }
    }
  } else if (iface == "wl_output") {
    Post(res, "geometry",
         {WireArg::Int(0), WireArg::Int(0), WireArg::Int(340), WireArg::Int(190),
          WireArg::Int(WL_OUTPUT_SUBPIXEL_UNKNOWN), WireArg::String("kel"),
          WireArg::String("reference"), WireArg::Int(WL_OUTPUT_TRANSFORM_NORMAL)});
    // The protocol gives refresh in millihertz, so 60000 is 60 Hz; the size comes from the
    // options.
    Post(res, "mode",
         {WireArg::Uint(WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED),
          WireArg::Int(options_.display_width), WireArg::Int(options_.display_height),
          WireArg::Int(60000)});
    // scale and done exist only from version 2; done closes the batch of output properties just
    // sent.
    if (version >= 2) {
      Post(res, "scale", {WireArg::Int(static_cast<int32_t>(options_.display_scale))});
      Post(res, "done", {});
    }
  } else if (iface == "zcr_remote_shell_v2" && options_.announce_display) {
    // Reached only with announce_display; the scale goes out with 24 fractional bits, so a scale
    // of 1.5 is sent as 25165824.
    Post(res, "default_device_scale_factor",
         {WireArg::Int(static_cast<int32_t>(options_.display_scale * (1 << 24)))});
    Post(res, "layout_mode", {WireArg::Uint(1)});
    Post(res, "display_info",
         {WireArg::Uint(0), WireArg::Uint(1), WireArg::Int(options_.display_width),
          WireArg::Int(options_.display_height), WireArg::Fixed(options_.display_scale),
          WireArg::Int(1), WireArg::Array({})});
  }
}

// The period count is treated as microseconds and divided down to the timer's milliseconds, so
// 16667 becomes 16; anything under 1000 clamps to 1 ms, because 0 would disarm the timer.
void HostCompositor::Impl::ArmVsync() {
  wl_event_source_timer_update(
      vsync_timer_, std::max<int>(1, static_cast<int>(options_.vsync_period.count() / 1000)));
}

// Sends each vsync timing object the current monotonic time and the period, each split into low
// and high 32-bit words, then re-arms the one-shot timer.
int HostCompositor::Impl::OnVsync(void* data) {
  auto* self = static_cast<Impl*>(data);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, tv_sec 5 and tv_nsec 250000000 give 5250000 microseconds.
  const uint64_t now_us = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  const uint64_t period = static_cast<uint64_t>(self->options_.vsync_period.count());
  // Scans every object of every client on each tick.
  for (Obj* o : self->objects_) {
    if (o->iface != "zcr_vsync_timing_v1") continue;
    zcr_vsync_timing_v1_send_update(
        o->res, static_cast<uint32_t>(now_us), static_cast<uint32_t>(now_us >> 32),
        static_cast<uint32_t>(period), static_cast<uint32_t>(period >> 32));
  }
  // Re-arming after the sends schedules the next tick one period from now, not from the previous
  // deadline.
  self->ArmVsync();
  return 0;
}

}  // namespace kel::testing
