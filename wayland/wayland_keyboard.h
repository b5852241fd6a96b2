#pragma once

// The host seat's keyboard as Android's keyboard: key codes pass through, the modifier mask
// becomes key events, Num Lock is switched on at start, and the keys still held when the focus
// leaves are released. Its events run on the Wayland display thread.

#include <wayland-client.h>

#include <array>
#include <cstdint>
#include <memory>

#include "keyboard_converter.h"

namespace peloos {

class WaylandKeyboard {
 public:
  explicit WaylandKeyboard(const std::shared_ptr<wl_keyboard>& keyboard);
  ~WaylandKeyboard();
  WaylandKeyboard(const WaylandKeyboard&) = delete;
  WaylandKeyboard& operator=(const WaylandKeyboard&) = delete;

  // wl_keyboard listener; data: the keyboard object.
  static void Keymap(void* data, wl_keyboard* keyboard, uint32_t format, int32_t fd, uint32_t size);
  static void Enter(void* data, wl_keyboard* keyboard, uint32_t serial, wl_surface* surface,
                    wl_array* keys);
  static void Leave(void* data, wl_keyboard* keyboard, uint32_t serial, wl_surface* surface);
  static void Key(void* data, wl_keyboard* keyboard, uint32_t serial, uint32_t time, uint32_t key,
                  uint32_t state);
  static void Modifiers(void* data, wl_keyboard* keyboard, uint32_t serial, uint32_t mods_depressed,
                        uint32_t mods_latched, uint32_t mods_locked, uint32_t group);
  static void RepeatInfo(void* data, wl_keyboard* keyboard, int32_t rate, int32_t delay);

  // Android starts with Num Lock off; a press and release of it turns it on.
  static void EnableNumLock();

 private:
  std::shared_ptr<wl_keyboard> keyboard;
  // 1 while the key of that code is held.
  std::array<uint8_t, KeyboardConverter::kKeyCodes> keysPressed{};
};

}  // namespace peloos
