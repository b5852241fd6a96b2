// The records that cross from Android's processes into the deliverables, checked at compile
// time. This file is also compiled for the 32-bit ABI: Android runs 32- and 64-bit processes
// side by side, and a record read by both must have one layout in each.

#include <cutils/native_handle.h>
#include <hardware/hwcomposer.h>
#include <stddef.h>
#include <vendor/kel/input/1.0/types.h>

#include "buffer_handle.h"

// The graphic-buffer handle: a header of three ints, then the data words at fixed offsets.
static_assert(sizeof(int) == 4);
static_assert(sizeof(native_handle_t) == 12);
static_assert(offsetof(native_handle_t, numFds) == 4);
static_assert(offsetof(native_handle_t, numInts) == 8);
static_assert(offsetof(native_handle_t, data) == 12);

// The input record: 32 bytes, 8-byte aligned in both ABIs (the queue is shared memory).
using ::vendor::kel::input::V1_0::CompatEvent;
static_assert(sizeof(CompatEvent) == 32);
static_assert(alignof(CompatEvent) == 8);
static_assert(offsetof(CompatEvent, deviceId) == 16);
static_assert(offsetof(CompatEvent, value) == 28);

// The layer record (its offsets per ABI are asserted in the header itself).
static_assert(offsetof(hwc_layer_1_t, compositionType) == 128);
#ifdef __LP64__
static_assert(sizeof(hwc_layer_1_t) == 248);
#else
static_assert(sizeof(hwc_layer_1_t) == 224);
#endif

int main() { return 0; }
