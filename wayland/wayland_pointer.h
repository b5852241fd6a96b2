#pragma once

// The host seat's pointer as Android's mouse: relative motion measured from the last position
// sent, the left, right and middle buttons, and the two wheels. Its events run on the Wayland
// display thread.

#include <wayland-client.h>

#include <memory>

namespace peloos {

class WaylandWindow;

class WaylandPointer {
 public:
  explicit WaylandPointer(const std::shared_ptr<wl_pointer>& pointer);
  ~WaylandPointer();
  WaylandPointer(const WaylandPointer&) = delete;
  WaylandPointer& operator=(const WaylandPointer&) = delete;

  // wl_pointer listener; data: the pointer object.
  static void Enter(void* data, wl_pointer* pointer, uint32_t serial, wl_surface* surface,
                    wl_fixed_t x, wl_fixed_t y);
  static void Leave(void* data, wl_pointer* pointer, uint32_t serial, wl_surface* surface);
  static void Motion(void* data, wl_pointer* pointer, uint32_t time, wl_fixed_t x, wl_fixed_t y);
  static void Button(void* data, wl_pointer* pointer, uint32_t serial, uint32_t time,
                     uint32_t button, uint32_t state);
  static void Axis(void* data, wl_pointer* pointer, uint32_t time, uint32_t axis, wl_fixed_t value);

  // A position on a window's surface in Android display pixels, per axis: the integer part of
  // the surface-local position plus the window's geometry origin scaled to the display.
  static void ToDisplay(const WaylandWindow& window, wl_fixed_t x, wl_fixed_t y, int* px, int* py);
  // The window whose parent surface this is, held weakly (it may go while it has the focus).
  static std::weak_ptr<WaylandWindow> WindowOf(wl_surface* surface);

 private:
  std::shared_ptr<wl_pointer> pointer;
  std::weak_ptr<WaylandWindow> focus;
  double lastX = -1.0;  // -1: no position sent yet
  double lastY = -1.0;
};

}  // namespace peloos
