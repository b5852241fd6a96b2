// Reads the gralloc handle layout described in the header. Bounds checks run first against the
// word counts the handle declares; then each plane's descriptor, stride and offset, and the
// buffer's id, size, format and modifier, are copied out as 32-bit words at fixed byte offsets.
// Only the format is changed, by FixUpFormat.
#define LOG_TAG "kel_layer_processor"

#include "buffer_handle.h"

#include <log/log.h>
#include <string.h>

namespace peloos {
namespace {

constexpr size_t kHeaderBytes = sizeof(native_handle_t);
constexpr size_t kFdsOffset = 12;
constexpr int kFdSlots = 5;
constexpr size_t kStridesOffset = 32;
constexpr size_t kOffsetsOffset = 48;
constexpr size_t kIdOffset = 80;
constexpr size_t kWidthOffset = 84;
constexpr size_t kHeightOffset = 88;
constexpr size_t kFormatOffset = 92;
constexpr size_t kModifierOffset = 96;
constexpr size_t kPlaneCountOffset = 128;
// Data words a handle needs to hold everything up to the plane count.
constexpr int kLayoutWords = static_cast<int>((kPlaneCountOffset + 4 - kHeaderBytes) / 4);

constexpr uint32_t kAndroidYv12 = 0x37393939;  // "9997"
constexpr uint32_t kAndroidNv12 = 0x36393939;  // "9996"
constexpr uint32_t kDrmYvu420 = 0x32315659;    // "YV12"
constexpr uint32_t kDrmNv12 = 0x3231564E;      // "NV12"

// memcpy reads the word without assuming the handle's bytes are aligned or typed as uint32_t; the
// value comes out in host byte order.
uint32_t Word(buffer_handle_t handle, size_t byte_offset) {
  uint32_t value;
  memcpy(&value, reinterpret_cast<const uint8_t*>(handle) + byte_offset, sizeof(value));
  return value;
}

}  // namespace

uint32_t FixUpFormat(uint32_t format) {
  if (format == kAndroidYv12) return kDrmYvu420;
  if (format == kAndroidNv12) return kDrmNv12;
  return format;
}

bool ReadBufferHandle(buffer_handle_t handle, BufferHandleInfo* info) {
  if (handle == nullptr) {
    ALOGE("Skip buffer handle: none.");
    return false;
  }
  // With the 12-byte native_handle_t header, kLayoutWords is (128 + 4 - 12) / 4 = 30 data words.
  // The sum is widened to 64 bits so large counts cannot overflow int.
  if (handle->version != static_cast<int>(kHeaderBytes) || handle->numFds < 0 ||
      handle->numFds > kFdSlots || handle->numInts < 0 ||
      int64_t{handle->numFds} + handle->numInts < kLayoutWords) {
    ALOGE(
        "Skip buffer handle(%p): version=%d numFds=%d numInts=%d does not hold the buffer layout.",
        handle, handle->version, handle->numFds, handle->numInts);
    return false;
  }
  const uint32_t planes = Word(handle, kPlaneCountOffset);
  // A plane count of 1 to 4 is accepted only if each plane has a descriptor: a handle with 2
  // descriptors and a plane count of 3 is refused.
  if (planes == 0 || planes > BufferHandleInfo::kMaxPlanes ||
      planes > static_cast<uint32_t>(handle->numFds)) {
    ALOGE("Skip buffer handle(%p): plane count %u does not fit its %d descriptors.", handle, planes,
          handle->numFds);
    return false;
  }
  // Earlier planes are already in info when a later one fails, so a false return can leave info
  // partly written.
  for (uint32_t i = 0; i < planes; ++i) {
    const int fd = static_cast<int>(Word(handle, kFdsOffset + 4 * i));
    if (fd < 0) {
      ALOGE("Skip buffer handle(%p): plane %u has no descriptor.", handle, i);
      return false;
    }
    info->fds[i] = fd;
    info->strides[i] = Word(handle, kStridesOffset + 4 * i);
    info->offsets[i] = Word(handle, kOffsetsOffset + 4 * i);
  }
  info->planes = planes;
  info->id = Word(handle, kIdOffset);
  info->width = Word(handle, kWidthOffset);
  info->height = Word(handle, kHeightOffset);
  info->format = FixUpFormat(Word(handle, kFormatOffset));
  // The high word sits at 100 and the low word at 96: 0x1 at 100 and 0x2 at 96 give
  // 0x0000000100000002.
  info->modifier = static_cast<uint64_t>(Word(handle, kModifierOffset + 4)) << 32 |
                   Word(handle, kModifierOffset);
  return true;
}

}  // namespace peloos
