#pragma once

// Linux key codes and the X keysyms of a US layout: the table that turns the keysyms of the
// Wayland modifier mask into the key codes Android expects.

#include <array>
#include <cstdint>

namespace peloos {

class KeyboardConverter {
 public:
  // Key codes 0 to 248.
  static constexpr unsigned int kKeyCodes = 249;
  // A key code without keysym.
  static constexpr uint32_t kNoKeysym = 0xFFFFFF;

  // The lowest Linux key code whose keysym this is ('A' to 'Z' count as their lower-case
  // letters), 0 when there is none.
  static unsigned int convert(unsigned int keysym);

  static const std::array<uint32_t, kKeyCodes> keycodes_;
};

// The keys whose state arrives through the modifier mask rather than as key events: left
// control, left and right shift, left alt, caps lock and num lock.
bool IsModifierKey(unsigned int code);

}  // namespace peloos
