#pragma once

// The host's gamepads (the gaming input extension) as one Android gamepad: axes, buttons and
// frames pass through as they come. Its events run on the Wayland display thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "wayland_deleter.h"

namespace peloos {

class WaylandGamepad {
 public:
  explicit WaylandGamepad(const std::shared_ptr<zcr_gaming_input_v2>& gamingInput);
  ~WaylandGamepad();
  WaylandGamepad(const WaylandGamepad&) = delete;
  WaylandGamepad& operator=(const WaylandGamepad&) = delete;

  // zcr_gaming_seat_v2 listener; data: the gamepad object.
  static void GamepadAdded(void* data, zcr_gaming_seat_v2* seat, zcr_gamepad_v2* gamepad);
  static void GamepadAddedWithDeviceInfo(void* data, zcr_gaming_seat_v2* seat,
                                         zcr_gamepad_v2* gamepad, const char* name, uint32_t bus,
                                         uint32_t vendor_id, uint32_t product_id, uint32_t version);
  // zcr_gamepad_v2 listener; no data: every gamepad feeds the same Android device.
  static void Removed(void* data, zcr_gamepad_v2* gamepad);
  static void Axis(void* data, zcr_gamepad_v2* gamepad, uint32_t time, uint32_t axis,
                   int32_t value);
  static void Button(void* data, zcr_gamepad_v2* gamepad, uint32_t time, uint32_t button,
                     uint32_t state, int32_t analog);
  static void Frame(void* data, zcr_gamepad_v2* gamepad, uint32_t time);
  static void Axis_added(void* data, zcr_gamepad_v2* gamepad, uint32_t index, int32_t min_value,
                         int32_t max_value, int32_t flat, int32_t fuzz, int32_t resolution);
  static void Activated(void* data, zcr_gamepad_v2* gamepad);
  static void Vibrator_added(void* data, zcr_gamepad_v2* gamepad,
                             zcr_gamepad_vibrator_v2* vibrator);

 private:
  std::shared_ptr<zcr_gaming_input_v2> gamingInput;
  WaylandPtr<zcr_gaming_seat_v2> gamingSeat;
  // The gamepads and vibrators the compositor announced, kept until this object goes (a
  // removed gamepad keeps its object, which nothing else would release).
  std::vector<WaylandPtr<zcr_gamepad_v2>> gamepads;
  std::vector<WaylandPtr<zcr_gamepad_vibrator_v2>> vibrators;
};

}  // namespace peloos
