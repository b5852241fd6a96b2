/*
 * Defines every WaylandDeleter overload from two macros. One calls the interface's generated
 * destroy function, and the other only frees the client proxy; the display gets a disconnect. Each
 * overload ignores null, so empty WaylandPtr and shared holders release nothing. Proxies should be
 * released before the display's overload runs, as disconnecting frees the connection they use.
 */
#include "wayland_deleter.h"

#include <wayland-client.h>

#include "aura-shell-client-protocol.h"
#include "gaming-input-unstable-v2-client-protocol.h"
#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "linux-explicit-synchronization-unstable-v1-client-protocol.h"
#include "presentation-time-client-protocol.h"
#include "remote-shell-unstable-v1-client-protocol.h"
#include "remote-shell-unstable-v2-client-protocol.h"
#include "surface-augmenter-client-protocol.h"
#include "text-input-unstable-v1-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "vsync-feedback-unstable-v1-client-protocol.h"

namespace peloos {
namespace {

// The generated destroy request marshals with the destructor flag, so libwayland sends it and
// then frees the proxy in one step.
template <typename T>
void ProxyOnly(T* p) {
  // wl_proxy_destroy frees only the local proxy and sends no request, so the compositor keeps its
  // side of the object.
  if (p) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(p));
}

}  // namespace

// type##_destroy is the function the included protocol headers generate for each interface, and
// token pasting ties each listed type to it.
#define KEL_DESTROY_REQUEST(type)                         \
  void WaylandDeleter::operator()(struct type* p) const { \
    if (p) type##_destroy(p);                             \
  }
#define KEL_PROXY_ONLY(type) \
  void WaylandDeleter::operator()(struct type* p) const { ProxyOnly(p); }

// Each line expands to one out-of-line overload matching a declaration in wayland_deleter.h; a
// declared type with no expansion here fails at link time once used.
KEL_DESTROY_REQUEST(wl_buffer)
KEL_DESTROY_REQUEST(wl_region)
KEL_DESTROY_REQUEST(wl_subcompositor)
KEL_DESTROY_REQUEST(wl_subsurface)
KEL_DESTROY_REQUEST(wl_surface)
KEL_DESTROY_REQUEST(wp_presentation)
KEL_DESTROY_REQUEST(wp_viewporter)
KEL_DESTROY_REQUEST(wp_viewport)
KEL_DESTROY_REQUEST(zwp_linux_buffer_params_v1)
KEL_DESTROY_REQUEST(zwp_linux_dmabuf_v1)
KEL_DESTROY_REQUEST(zwp_linux_explicit_synchronization_v1)
KEL_DESTROY_REQUEST(zwp_linux_surface_synchronization_v1)
KEL_DESTROY_REQUEST(zcr_remote_shell_v1)
KEL_DESTROY_REQUEST(zcr_remote_shell_v2)
KEL_DESTROY_REQUEST(zcr_remote_surface_v1)
KEL_DESTROY_REQUEST(zcr_remote_surface_v2)
KEL_DESTROY_REQUEST(zcr_remote_output_v2)
KEL_DESTROY_REQUEST(zcr_input_method_surface_v1)
KEL_DESTROY_REQUEST(zcr_vsync_feedback_v1)
KEL_DESTROY_REQUEST(zcr_vsync_timing_v1)
KEL_DESTROY_REQUEST(surface_augmenter)
KEL_DESTROY_REQUEST(augmented_surface)
KEL_DESTROY_REQUEST(augmented_sub_surface)
KEL_DESTROY_REQUEST(zcr_gaming_seat_v2)
KEL_DESTROY_REQUEST(zcr_gamepad_v2)
KEL_DESTROY_REQUEST(zcr_gamepad_vibrator_v2)
KEL_DESTROY_REQUEST(wl_shm_pool)
KEL_DESTROY_REQUEST(zcr_gaming_input_v2)

KEL_PROXY_ONLY(wl_callback)
KEL_PROXY_ONLY(wl_compositor)
KEL_PROXY_ONLY(wl_registry)
KEL_PROXY_ONLY(wl_seat)
KEL_PROXY_ONLY(wl_pointer)
KEL_PROXY_ONLY(wl_keyboard)
KEL_PROXY_ONLY(wl_touch)
KEL_PROXY_ONLY(wl_output)
KEL_PROXY_ONLY(wl_shell)
KEL_PROXY_ONLY(wl_shell_surface)
KEL_PROXY_ONLY(wl_shm)
KEL_PROXY_ONLY(wp_presentation_feedback)
KEL_PROXY_ONLY(zaura_shell)
KEL_PROXY_ONLY(zaura_surface)
KEL_PROXY_ONLY(zaura_output)
KEL_PROXY_ONLY(zwp_linux_buffer_release_v1)
KEL_PROXY_ONLY(zwp_text_input_manager_v1)
KEL_PROXY_ONLY(zwp_text_input_v1)

#undef KEL_DESTROY_REQUEST
#undef KEL_PROXY_ONLY

void WaylandDeleter::operator()(wl_display* p) const {
  // wl_display_disconnect closes the connection and frees the display; proxies still made from it
  // are not destroyed by this call.
  if (p) wl_display_disconnect(p);
}

}  // namespace peloos
