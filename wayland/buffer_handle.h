#pragma once

// What the layer processors read from the native handle of an Android graphic buffer. Gralloc on
// this device lays the handle out at fixed byte offsets from its start: the plane descriptors at
// 12 (five slots), strides at 32 and offsets at 48 (four slots each), then the buffer id at 80,
// width 84, height 88, format 92 (a DRM fourcc, or one of Android's own YUV codes), the 64-bit
// format modifier at 96 (low word first) and the plane count at 128.

#include <cutils/native_handle.h>
#include <stdint.h>

#include <array>

namespace peloos {

struct BufferHandleInfo {
  static constexpr unsigned int kMaxPlanes = 4;

  uint32_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;  // after FixUpFormat
  uint64_t modifier = 0;
  uint32_t planes = 0;
  std::array<int, kMaxPlanes> fds = {-1, -1, -1, -1};  // borrowed from the handle
  std::array<uint32_t, kMaxPlanes> strides = {};
  std::array<uint32_t, kMaxPlanes> offsets = {};
};

// The format a buffer is imported as: Android's codes "9997" (YV12) and "9996" (NV12) become
// their DRM fourcc codes; every other value passes unchanged.
uint32_t FixUpFormat(uint32_t format);

// Reads the layout. A handle that cannot hold what it claims (too few words for the layout, no
// planes or more than four, more planes than descriptors, descriptors spilling into the stride
// slots, a plane without a descriptor) is refused with an error line; nothing beyond the words
// the handle declares is read.
bool ReadBufferHandle(buffer_handle_t handle, BufferHandleInfo* info);

}  // namespace peloos
