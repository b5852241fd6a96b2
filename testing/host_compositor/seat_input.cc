/*
 * Turns typed input calls into Wayland events on the compositor: each public method builds an
 * argument list and hands it to Send, which asks the compositor to deliver it on the latest object
 * of that interface for the chosen client. Methods that name a window first resolve the
 * application id to a surface object and send nothing when that fails. Serials come from one
 * counter per SeatInput that rises by one on each event carrying a serial, and times come from the
 * monotonic clock in milliseconds.
 */
#include "seat_input.h"

#include <time.h>

namespace kel::testing {

bool SeatInput::Send(const std::string& interface, const std::string& event,
                     const std::vector<WireArg>& args, uint32_t* new_id) {
  // The compositor does the delivery; new_id is passed through so AddGamepad can learn the created
  // gamepad's id.
  return compositor_.SendToLatest(interface, event, args, new_id, client_);
}

bool SeatInput::Surface(const std::string& app_id, WireArg* arg) {
  // An id of 0 means no window with this application id; arg is still filled, so callers must
  // check the result before sending.
  const uint32_t id = compositor_.WindowSurface(app_id, client_);
  *arg = WireArg::Object(id);
  return id != 0;
}

WireArg SeatInput::Time() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Milliseconds are truncated to 32 bits, so the value wraps after about 49.7 days of uptime.
  return WireArg::Uint(static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000));
}

bool SeatInput::PointerEnter(const std::string& app_id, double x, double y) {
  WireArg surface;
  // Because of &&, a missing window skips the send, and Serial() is only called, and the counter
  // only advanced, once the surface is found.
  return Surface(app_id, &surface) &&
         Send("wl_pointer", "enter", {Serial(), surface, WireArg::Fixed(x), WireArg::Fixed(y)});
}

bool SeatInput::PointerLeave(const std::string& app_id) {
  WireArg surface;
  return Surface(app_id, &surface) && Send("wl_pointer", "leave", {Serial(), surface});
}

bool SeatInput::PointerMotion(double x, double y) {
  return Send("wl_pointer", "motion", {Time(), WireArg::Fixed(x), WireArg::Fixed(y)});
}

bool SeatInput::PointerButton(uint32_t button, uint32_t state) {
  return Send("wl_pointer", "button",
              {Serial(), Time(), WireArg::Uint(button), WireArg::Uint(state)});
}

bool SeatInput::PointerAxis(uint32_t axis, double value) {
  return Send("wl_pointer", "axis", {Time(), WireArg::Uint(axis), WireArg::Fixed(value)});
}

bool SeatInput::KeyboardEnter(const std::string& app_id) {
  WireArg surface;
  // The empty array says no keys are held on entry.
  return Surface(app_id, &surface) &&
         Send("wl_keyboard", "enter", {Serial(), surface, WireArg::Array({})});
}

bool SeatInput::KeyboardLeave(const std::string& app_id) {
  WireArg surface;
  return Surface(app_id, &surface) && Send("wl_keyboard", "leave", {Serial(), surface});
}

bool SeatInput::Key(uint32_t key, uint32_t state) {
  return Send("wl_keyboard", "key", {Serial(), Time(), WireArg::Uint(key), WireArg::Uint(state)});
}

bool SeatInput::Modifiers(uint32_t depressed, uint32_t latched, uint32_t locked) {
  // The final 0 is the keyboard layout group, always the first group.
  return Send("wl_keyboard", "modifiers",
              {Serial(), WireArg::Uint(depressed), WireArg::Uint(latched), WireArg::Uint(locked),
               WireArg::Uint(0)});
}

bool SeatInput::TouchDown(const std::string& app_id, int32_t id, double x, double y) {
  WireArg surface;
  return Surface(app_id, &surface) &&
         Send("wl_touch", "down",
              {Serial(), Time(), surface, WireArg::Int(id), WireArg::Fixed(x), WireArg::Fixed(y)});
}

bool SeatInput::TouchUp(int32_t id) {
  return Send("wl_touch", "up", {Serial(), Time(), WireArg::Int(id)});
}

bool SeatInput::TouchMotion(int32_t id, double x, double y) {
  return Send("wl_touch", "motion",
              {Time(), WireArg::Int(id), WireArg::Fixed(x), WireArg::Fixed(y)});
}

bool SeatInput::TouchFrame() { return Send("wl_touch", "frame", {}); }

bool SeatInput::TouchCancel() { return Send("wl_touch", "cancel", {}); }

uint32_t SeatInput::AddGamepad(bool with_device_info) {
  uint32_t id = 0;
  const bool ok =
      with_device_info
          ? Send("zcr_gaming_seat_v2", "gamepad_added_with_device_info",
                 {WireArg::NewId(), WireArg::String("kel gamepad"), WireArg::Uint(1 /* usb */),
                  WireArg::Uint(0x045e), WireArg::Uint(0x028e), WireArg::Uint(0x0114)},
                 &id)
          : Send("zcr_gaming_seat_v2", "gamepad_added", {WireArg::NewId()}, &id);
  // A failed send returns 0 whatever id holds.
  return ok ? id : 0;
}

bool SeatInput::GamepadAxis(uint32_t axis, double value) {
  return Send("zcr_gamepad_v2", "axis", {Time(), WireArg::Uint(axis), WireArg::Fixed(value)});
}

bool SeatInput::GamepadButton(uint32_t button, uint32_t state) {
  return Send("zcr_gamepad_v2", "button",
              {Time(), WireArg::Uint(button), WireArg::Uint(state), WireArg::Fixed(0)});
}

bool SeatInput::GamepadFrame() { return Send("zcr_gamepad_v2", "frame", {Time()}); }

}  // namespace kel::testing
