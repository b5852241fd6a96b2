#pragma once

// Release of the Wayland objects the library holds. Each interface gets the release its protocol
// asks for: the destroy request where the interface has one (sent before the proxy goes), the
// proxy alone where it has none, and a disconnect for the display.

#include <memory>

struct wl_buffer;
struct wl_callback;
struct wl_compositor;
struct wl_display;
struct wl_keyboard;
struct wl_output;
struct wl_pointer;
struct wl_region;
struct wl_registry;
struct wl_seat;
struct wl_shell;
struct wl_shell_surface;
struct wl_shm;
struct wl_shm_pool;
struct wl_subcompositor;
struct wl_subsurface;
struct wl_surface;
struct wl_touch;
struct wp_presentation;
struct wp_presentation_feedback;
struct wp_viewport;
struct wp_viewporter;
struct zwp_linux_buffer_params_v1;
struct zwp_linux_buffer_release_v1;
struct zwp_linux_dmabuf_v1;
struct zwp_linux_explicit_synchronization_v1;
struct zwp_linux_surface_synchronization_v1;
struct zwp_text_input_manager_v1;
struct zwp_text_input_v1;
struct zcr_remote_shell_v1;
struct zcr_remote_shell_v2;
struct zcr_remote_surface_v1;
struct zcr_remote_surface_v2;
struct zcr_remote_output_v2;
struct zcr_input_method_surface_v1;
struct zcr_vsync_feedback_v1;
struct zcr_vsync_timing_v1;
struct surface_augmenter;
struct augmented_surface;
struct augmented_sub_surface;
struct zcr_gaming_input_v2;
struct zcr_gaming_seat_v2;
struct zcr_gamepad_v2;
struct zcr_gamepad_vibrator_v2;
struct zaura_shell;
struct zaura_surface;
struct zaura_output;

namespace peloos {

struct WaylandDeleter {
  // destroy request, then the proxy
  void operator()(wl_buffer* p) const;
  void operator()(wl_region* p) const;
  void operator()(wl_subcompositor* p) const;
  void operator()(wl_subsurface* p) const;
  void operator()(wl_surface* p) const;
  void operator()(wp_presentation* p) const;
  void operator()(wp_viewporter* p) const;
  void operator()(wp_viewport* p) const;
  void operator()(zwp_linux_buffer_params_v1* p) const;
  void operator()(zwp_linux_dmabuf_v1* p) const;
  void operator()(zwp_linux_explicit_synchronization_v1* p) const;
  void operator()(zwp_linux_surface_synchronization_v1* p) const;
  void operator()(zcr_remote_shell_v1* p) const;
  void operator()(zcr_remote_shell_v2* p) const;
  void operator()(zcr_remote_surface_v1* p) const;
  void operator()(zcr_remote_surface_v2* p) const;
  void operator()(zcr_remote_output_v2* p) const;
  void operator()(zcr_input_method_surface_v1* p) const;
  void operator()(zcr_vsync_feedback_v1* p) const;
  void operator()(zcr_vsync_timing_v1* p) const;
  void operator()(surface_augmenter* p) const;
  void operator()(augmented_surface* p) const;
  void operator()(augmented_sub_surface* p) const;
  void operator()(zcr_gaming_seat_v2* p) const;
  void operator()(zcr_gamepad_v2* p) const;
  void operator()(zcr_gamepad_vibrator_v2* p) const;
  // destroy request with opcode 1, then the proxy
  void operator()(wl_shm_pool* p) const;
  void operator()(zcr_gaming_input_v2* p) const;
  // the proxy only
  void operator()(wl_callback* p) const;
  void operator()(wl_compositor* p) const;
  void operator()(wl_registry* p) const;
  void operator()(wl_seat* p) const;
  void operator()(wl_pointer* p) const;
  void operator()(wl_keyboard* p) const;
  void operator()(wl_touch* p) const;
  void operator()(wl_output* p) const;
  void operator()(wl_shell* p) const;
  void operator()(wl_shell_surface* p) const;
  void operator()(wl_shm* p) const;
  void operator()(struct wp_presentation_feedback* p) const;
  void operator()(zaura_shell* p) const;
  void operator()(zaura_surface* p) const;
  void operator()(zaura_output* p) const;
  void operator()(zwp_linux_buffer_release_v1* p) const;
  void operator()(zwp_text_input_manager_v1* p) const;
  void operator()(zwp_text_input_v1* p) const;
  // the connection
  void operator()(wl_display* p) const;
};

// An owned Wayland object.
template <typename T>
using WaylandPtr = std::unique_ptr<T, WaylandDeleter>;

// A Wayland object several holders share; the last one releases it.
template <typename T>
std::shared_ptr<T> MakeSharedWayland(T* object) {
  if (object == nullptr) return nullptr;
  return std::shared_ptr<T>(object, WaylandDeleter());
}

}  // namespace peloos
