// Forwards the seat keyboard's events to Android's keyboard device. Key events pass through with
// their code and state and are recorded in keysPressed, which Leave reads to release whatever is
// still held. Modifier keys are skipped there and rebuilt instead from each modifiers mask. Keymap
// only closes the descriptor, and Num Lock is pressed and released once when the object is made.
#define LOG_TAG "wayland.kel"

#include "wayland_keyboard.h"

#include <linux/input-event-codes.h>
#include <log/log.h>
#include <unistd.h>

#include <vector>

#include "kel_input_manager.h"

namespace peloos {

using ::vendor::kel::input::V1_0::CompatEvent;

namespace {

// The keysyms of the bits of the Wayland modifier mask, bit 0 first.
constexpr uint32_t kModifierKeysyms[] = {
    0xFFE1,  // Shift_L
    0xFFE5,  // Caps_Lock
    0xFFE3,  // Control_L
    0xFFE9,  // Alt_L
    0xFF7F,  // Num_Lock
    0xFF7E,  // Mode_switch
    0xFFEB,  // Super_L
    0xFFED,  // Hyper_L
};

}  // namespace

static const wl_keyboard_listener keyboard_listener = {
    .keymap = WaylandKeyboard::Keymap,
    .enter = WaylandKeyboard::Enter,
    .leave = WaylandKeyboard::Leave,
    .key = WaylandKeyboard::Key,
    .modifiers = WaylandKeyboard::Modifiers,
    .repeat_info = WaylandKeyboard::RepeatInfo,
};

WaylandKeyboard::WaylandKeyboard(const std::shared_ptr<wl_keyboard>& keyboard)
    : keyboard(keyboard) {
  // Start with no key held, so a Leave before any Key sends nothing.
  keysPressed.fill(0);
  wl_keyboard_add_listener(keyboard.get(), &keyboard_listener, this);
  EnableNumLock();
  ALOGI("PELO WaylandKeyboard init.");
}

WaylandKeyboard::~WaylandKeyboard() {
  ALOGI("PELO WaylandKeyboard release.");
  keyboard.reset();
}

void WaylandKeyboard::EnableNumLock() {
  // Both events share one timestamp and go in one batch, so Android sees the press and the release
  // together.
  const int64_t now = KelInputManager::Now();
  SendToAndroid({KelInputManager::MakeEvent(kDeviceKeyboard, EV_KEY, KEY_NUMLOCK, 1, now),
                 KelInputManager::MakeEvent(kDeviceKeyboard, EV_KEY, KEY_NUMLOCK, 0, now)});
}

void WaylandKeyboard::Keymap(void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) {
  // Android has its own layout; the descriptor is only closed.
  if (fd >= 0) close(fd);
}

void WaylandKeyboard::Enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}

void WaylandKeyboard::Leave(void* data, wl_keyboard*, uint32_t, wl_surface*) {
  auto* self = static_cast<WaylandKeyboard*>(data);
  // Every key still held is released: Android would otherwise keep it pressed, and repeat it,
  // while the host types elsewhere.
  for (unsigned int code = 1; code < KeyboardConverter::kKeyCodes; ++code) {
    if (!self->keysPressed[code]) continue;
    ALOGD("[keyboard] send key %d with state 0", code);
    SendToAndroid(
        {KelInputManager::MakeEvent(kDeviceKeyboard, EV_KEY, code, 0, KelInputManager::Now())});
  }
  self->keysPressed.fill(0);
}

void WaylandKeyboard::Key(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key,
                          uint32_t state) {
  // Modifier keys arrive through Modifiers.
  if (IsModifierKey(key)) return;
  auto* self = static_cast<WaylandKeyboard*>(data);
  // Only codes 1 to kKeyCodes - 1 are tracked; a key outside them is still sent but is never
  // released by Leave.
  if (key >= 1 && key < KeyboardConverter::kKeyCodes) {
    self->keysPressed[key] = state == WL_KEYBOARD_KEY_STATE_PRESSED ? 1 : 0;
  }
  SendToAndroid({KelInputManager::MakeEvent(kDeviceKeyboard, EV_KEY, key,
                                            static_cast<int32_t>(state), KelInputManager::Now())});
}

// Only the held modifiers are read; the latched and locked masks and the group are ignored.
void WaylandKeyboard::Modifiers(void*, wl_keyboard*, uint32_t, uint32_t mods_depressed, uint32_t,
                                uint32_t, uint32_t) {
  std::vector<CompatEvent> events;
  // Bit i of mods_depressed gives the state of the key of kModifierKeysyms[i]; for example a mask
  // of 0x5 sends Shift and Control as pressed and the others as released.
  for (unsigned int i = 0; i < 8; ++i) {
    const unsigned int code = KeyboardConverter::convert(kModifierKeysyms[i]);
    // Num Lock stays as EnableNumLock left it.
    if (code == KEY_NUMLOCK) continue;
    events.push_back(KelInputManager::MakeEvent(kDeviceKeyboard, EV_KEY, code,
                                                static_cast<int32_t>((mods_depressed >> i) & 1),
                                                KelInputManager::Now()));
  }
  // Each modifiers event resends every modifier's state, pressed or not, in one batch.
  SendToAndroid(events);
}

void WaylandKeyboard::RepeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}

}  // namespace peloos
