#include "keyboard_converter.h"

namespace peloos {

namespace {

constexpr std::array<uint32_t, KeyboardConverter::kKeyCodes> MakeTable() {
  std::array<uint32_t, KeyboardConverter::kKeyCodes> t{};
  for (uint32_t& k : t) k = KeyboardConverter::kNoKeysym;
  auto range = [&t](unsigned int first, unsigned int last, uint32_t keysym) {
    for (unsigned int code = first; code <= last; ++code) t[code] = keysym++;
  };
  auto row = [&t](unsigned int first, const char* letters) {
    for (unsigned int i = 0; letters[i] != '\0'; ++i)
      t[first + i] = static_cast<uint8_t>(letters[i]);
  };
  t[1] = 0xFF1B;       // Escape
  range(2, 10, 0x31);  // '1' to '9'
  t[11] = 0x30;        // '0'
  t[12] = 0x2D;        // '-'
  t[13] = 0x3D;        // '='
  t[14] = 0xFF08;      // BackSpace
  t[15] = 0xFF09;      // Tab
  row(16, "qwertyuiop");
  t[26] = 0x7B;    // '{': the layout's shifted bracket
  t[27] = 0x7D;    // '}'
  t[28] = 0xFF0D;  // Return
  t[29] = 0xFFE3;  // Control_L
  row(30, "asdfghjkl");
  t[39] = 0x3B;    // ';'
  t[40] = 0x27;    // apostrophe
  t[41] = 0x60;    // '`'
  t[42] = 0xFFE1;  // Shift_L
  t[43] = 0x5C;    // backslash
  row(44, "zxcvbnm");
  t[51] = 0x2C;           // ','
  t[52] = 0x2E;           // '.'
  t[53] = 0x2F;           // '/'
  t[54] = 0xFFE2;         // Shift_R
  t[55] = 0xFFAA;         // KP_Multiply
  t[56] = 0xFFE9;         // Alt_L
  t[57] = 0x20;           // space
  t[58] = 0xFFE5;         // Caps_Lock
  range(59, 68, 0xFFBE);  // F1 to F10
  t[69] = 0xFF7F;         // Num_Lock
  t[70] = 0xFF14;         // Scroll_Lock
  range(71, 73, 0xFFB7);  // KP_7 to KP_9
  t[74] = 0xFFAD;         // KP_Subtract
  range(75, 77, 0xFFB4);  // KP_4 to KP_6
  t[78] = 0xFFAB;         // KP_Add
  range(79, 81, 0xFFB1);  // KP_1 to KP_3
  t[82] = 0xFFB0;         // KP_0
  t[83] = 0xFFAE;         // KP_Decimal
  t[87] = 0xFFC8;         // F11
  t[88] = 0xFFC9;         // F12
  t[90] = 0xFF26;
  t[91] = 0xFF25;
  t[92] = 0xFF23;
  t[93] = 0xFF27;
  t[94] = 0xFF22;
  t[96] = 0xFF8D;           // KP_Enter
  t[97] = 0xFFE4;           // Control_R
  t[98] = 0xFFAF;           // KP_Divide
  t[99] = 0xFF61;           // Print
  t[100] = 0xFFEA;          // Alt_R
  t[102] = 0xFF50;          // Home
  t[103] = 0xFF52;          // Up
  t[104] = 0xFF55;          // Prior
  t[105] = 0xFF51;          // Left
  t[106] = 0xFF53;          // Right
  t[107] = 0xFF57;          // End
  t[108] = 0xFF54;          // Down
  t[109] = 0xFF56;          // Next
  t[110] = 0xFF63;          // Insert
  t[111] = 0xFFFF;          // Delete
  t[117] = 0xFFBD;          // KP_Equal
  t[118] = 0xB1;            // plusminus
  t[119] = 0xFF13;          // Pause
  t[125] = 0xFFEB;          // Super_L
  t[126] = 0xFFEC;          // Super_R
  t[128] = 0xFF69;          // Cancel
  t[129] = 0xFF66;          // Redo
  t[131] = 0xFF65;          // Undo
  t[136] = 0xFF68;          // Find
  t[138] = 0xFF6A;          // Help
  t[158] = 0x1008FF26;      // XF86Back
  t[159] = 0x1008FF27;      // XF86Forward
  t[179] = 0x28;            // '('
  t[180] = 0x29;            // ')'
  t[182] = 0xFF66;          // Redo
  range(183, 194, 0xFFCA);  // F13 to F24
  t[210] = 0xFF61;          // Print
  return t;
}

}  // namespace

const std::array<uint32_t, KeyboardConverter::kKeyCodes> KeyboardConverter::keycodes_ = MakeTable();

unsigned int KeyboardConverter::convert(unsigned int keysym) {
  if (keysym >= 65 && keysym <= 90) keysym += 32;  // upper-case letters share the key
  for (unsigned int code = 0; code < kKeyCodes; ++code) {
    if (keycodes_[code] == keysym) return code;
  }
  return 0;
}

bool IsModifierKey(unsigned int code) {
  switch (code) {
    case 29:  // left control
    case 42:  // left shift
    case 54:  // right shift
    case 56:  // left alt
    case 58:  // caps lock
    case 69:  // num lock
      return true;
    default:
      return false;
  }
}

}  // namespace peloos
