// Turns the host's gaming input into events of the one Android gamepad device. The constructor
// requests the gaming seat of the global seat and listens to it with this object as data. Each
// gamepad announced with device info is listened to, and its axis, button and frame events are
// forwarded, one event per call. Gamepads and vibrators are only held until destruction, while
// removal, added axes and activation are ignored.
#define LOG_TAG "wayland.kel"

#include "wayland_gamepad.h"

#include <linux/input-event-codes.h>
#include <log/log.h>

#include "gaming-input-unstable-v2-client-protocol.h"
#include "kel_input_manager.h"
#include "wayland_platform.h"

namespace peloos {

namespace {

// Each call sends a batch of one event, stamped when it is sent rather than with the compositor's
// time argument.
void SendOne(uint16_t type, uint32_t code, int32_t value) {
  SendToAndroid(
      {KelInputManager::MakeEvent(kDeviceGamepad, type, code, value, KelInputManager::Now())});
}

}  // namespace

static const zcr_gaming_seat_v2_listener gaming_seat_listener = {
    .gamepad_added = WaylandGamepad::GamepadAdded,
    .gamepad_added_with_device_info = WaylandGamepad::GamepadAddedWithDeviceInfo,
};

static const zcr_gamepad_v2_listener gamepad_listener = {
    .removed = WaylandGamepad::Removed,
    .axis = WaylandGamepad::Axis,
    .button = WaylandGamepad::Button,
    .frame = WaylandGamepad::Frame,
    .axis_added = WaylandGamepad::Axis_added,
    .activated = WaylandGamepad::Activated,
    .vibrator_added = WaylandGamepad::Vibrator_added,
};

WaylandGamepad::WaylandGamepad(const std::shared_ptr<zcr_gaming_input_v2>& gamingInput)
    : gamingInput(gamingInput) {
  ALOGI("PELO WaylandGamepad init.");
  Globals* globals = WaylandPlatform::GetGlobals();
  // Without a gaming input or a bound seat no gaming seat is requested, so this object never
  // receives a gamepad.
  if (!gamingInput || globals == nullptr || !globals->seat) return;
  gamingSeat.reset(zcr_gaming_input_v2_get_gaming_seat(gamingInput.get(), globals->seat.get()));
  zcr_gaming_seat_v2_add_listener(gamingSeat.get(), &gaming_seat_listener, this);
}

WaylandGamepad::~WaylandGamepad() {
  ALOGI("PELO WaylandGamepad release.");
  // The vibrators and gamepads go before the seat that announced them, and the seat before the
  // gaming input it came from.
  vibrators.clear();
  gamepads.clear();
  gamingSeat.reset();
  gamingInput.reset();
}

void WaylandGamepad::GamepadAdded(void* data, zcr_gaming_seat_v2*, zcr_gamepad_v2* gamepad) {
  // Not listened to: only gamepads that describe themselves are forwarded.
  static_cast<WaylandGamepad*>(data)->gamepads.emplace_back(gamepad);
}

void WaylandGamepad::GamepadAddedWithDeviceInfo(void* data, zcr_gaming_seat_v2*,
                                                zcr_gamepad_v2* gamepad, const char*, uint32_t,
                                                uint32_t, uint32_t, uint32_t) {
  static_cast<WaylandGamepad*>(data)->gamepads.emplace_back(gamepad);
  zcr_gamepad_v2_add_listener(gamepad, &gamepad_listener, data);
}

void WaylandGamepad::Removed(void*, zcr_gamepad_v2*) {}

// For example 384 (1.5) gives 1 and -384 gives -1, since integer division rounds toward zero.
void WaylandGamepad::Axis(void*, zcr_gamepad_v2*, uint32_t, uint32_t axis, int32_t value) {
  // The 24.8 fixed-point value, truncated toward zero.
  SendOne(EV_ABS, axis, value / 256);
}

void WaylandGamepad::Button(void*, zcr_gamepad_v2*, uint32_t, uint32_t button, uint32_t state,
                            int32_t) {
  // The analog amount is dropped; only the state reaches Android.
  SendOne(EV_KEY, button, static_cast<int32_t>(state));
}

// The frame closes the axis and button events sent since the previous one into one Android report.
void WaylandGamepad::Frame(void*, zcr_gamepad_v2*, uint32_t) { SendOne(EV_SYN, SYN_REPORT, 0); }

void WaylandGamepad::Axis_added(void*, zcr_gamepad_v2*, uint32_t, int32_t, int32_t, int32_t,
                                int32_t, int32_t) {}

void WaylandGamepad::Activated(void*, zcr_gamepad_v2*) {}

void WaylandGamepad::Vibrator_added(void* data, zcr_gamepad_v2*,
                                    zcr_gamepad_vibrator_v2* vibrator) {
  static_cast<WaylandGamepad*>(data)->vibrators.emplace_back(vibrator);
}

}  // namespace peloos
