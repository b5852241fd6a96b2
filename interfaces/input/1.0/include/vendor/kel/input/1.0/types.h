#pragma once

// vendor.kel.input@1.0 records.

#include <stddef.h>
#include <stdint.h>

namespace vendor::kel::input::V1_0 {

// One input record on the queue: a Linux input event plus the virtual device it comes from.
// 32 bytes, little-endian, 8-byte aligned in both ABIs (a 32-bit reader would otherwise align
// the 64-bit fields to 4); the reader depends on this layout.
struct CompatEvent {
  alignas(8) int64_t timeSec;   // monotonic clock, whole seconds
  alignas(8) int64_t timeNsec;  // the remaining nanoseconds, 0 <= timeNsec < 1000000000
  int32_t deviceId;             // -5 keyboard, -6 pointer, -7 touch screen, -8 gamepad
  uint16_t type;                // Linux input event type
  // two bytes of padding, left undefined by the writer
  uint32_t code;  // Linux input event code
  int32_t value;
};

static_assert(sizeof(CompatEvent) == 32, "CompatEvent is 32 bytes");
static_assert(alignof(CompatEvent) == 8, "CompatEvent is 8-byte aligned");
static_assert(offsetof(CompatEvent, timeSec) == 0, "timeSec at 0");
static_assert(offsetof(CompatEvent, timeNsec) == 8, "timeNsec at 8");
static_assert(offsetof(CompatEvent, deviceId) == 16, "deviceId at 16");
static_assert(offsetof(CompatEvent, type) == 20, "type at 20");
static_assert(offsetof(CompatEvent, code) == 24, "code at 24");
static_assert(offsetof(CompatEvent, value) == 28, "value at 28");

// The event-flag bits of the queue: the reader wakes READ after reading (room is available), the
// writer wakes WRITE after writing (events are available).
enum class EventFlagBits : uint32_t {
  READ = 1u << 0,
  WRITE = 1u << 1,
};

// What follows is not generated from the package: the stand-ins' tools (Android's reader stand-in)
// use it; the library has its own.
#ifndef KEL_HIDE_STANDIN_EXTRAS
// Virtual devices.
constexpr int32_t kDeviceKeyboard = -5;
constexpr int32_t kDevicePointer = -6;
constexpr int32_t kDeviceTouch = -7;
constexpr int32_t kDeviceGamepad = -8;

// The event-flag bits as plain values.
constexpr uint32_t kEventFlagRead = static_cast<uint32_t>(EventFlagBits::READ);
constexpr uint32_t kEventFlagWrite = static_cast<uint32_t>(EventFlagBits::WRITE);

// Elements of the queue handed to the reader.
constexpr size_t kQueueElements = 16384;
#endif

}  // namespace vendor::kel::input::V1_0
