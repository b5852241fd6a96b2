/*
 * Formats numbers as unpadded hex and reads USB string descriptors into std::string.
 */
#include "utils/ai_camera_utils.h"

#include <sstream>

std::string Hex(unsigned value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

int ReadAsciiString(libusb_device_handle* handle, uint8_t index, std::string* out) {
  unsigned char buffer[128] = {};
  int result = libusb_get_string_descriptor_ascii(handle, index, buffer, sizeof(buffer));
  // Copies exactly result bytes, so a zero length gives an empty string.
  if (result >= 0) out->assign(reinterpret_cast<char*>(buffer), result);
  return result;
}
