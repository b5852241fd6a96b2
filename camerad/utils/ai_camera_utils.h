// Small helpers shared by the USB units.
#ifndef CAMERAD_UTILS_AI_CAMERA_UTILS_H_
#define CAMERAD_UTILS_AI_CAMERA_UTILS_H_

#include <libusb.h>

#include <cstdint>
#include <string>

// Lower-case hexadecimal without padding, as the log lines print ids, endpoints and addresses.
std::string Hex(unsigned value);

// Reads string descriptor `index` as ASCII (at most 128 bytes) into out. Returns the libusb
// result: the length, or a negative error (out untouched).
int ReadAsciiString(libusb_device_handle* handle, uint8_t index, std::string* out);

#endif  // CAMERAD_UTILS_AI_CAMERA_UTILS_H_
