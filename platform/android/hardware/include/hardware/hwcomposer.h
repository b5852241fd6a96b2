/*
 * Declares the composer's module and device records, the per-display and per-layer records that
 * prepare and set receive, and the constants those records carry. The device record embeds
 * hw_device_t first, and the module record embeds hw_module_t first, so each can be reached
 * through the generic pointer the loader or an open call returns. The version macros pack major,
 * minor and header version with the packers of hardware.h. The static asserts at the end pin every
 * offset that depends on pointer width, for both 32- and 64-bit builds, so a layout change fails
 * the build.
 */
#pragma once

// The HWC 1.x composer interface of this device. Its layer record differs from the usual one:
// a 128-byte NUL-terminated layer name comes first (filled by the caller with the Android layer's
// name), followed by the usual fields in their usual order and widths. The whole record is a
// binary contract with the composer service, checked below.

#include <cutils/native_handle.h>
#include <hardware/hardware.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HWC_HARDWARE_MODULE_ID "hwcomposer"
#define HWC_HARDWARE_COMPOSER "composer"

// HARDWARE_MAKE_API_VERSION(0, 1) packs to (0 << 8) | 1 = 0x0001, which fits the 16-bit
// module_api_version.
#define HWC_MODULE_API_VERSION_0_1 HARDWARE_MODULE_API_VERSION(0, 1)
// Device versions use the three-part packer. Version 1.1 with header 1 gives (1 << 24) | (1 << 16)
// | 1 = 0x01010001, a value for the 32-bit hw_device_t.version.
#define HWC_DEVICE_API_VERSION_1_0 HARDWARE_DEVICE_API_VERSION_2(1, 0, HWC_HEADER_VERSION)
#define HWC_DEVICE_API_VERSION_1_1 HARDWARE_DEVICE_API_VERSION_2(1, 1, HWC_HEADER_VERSION)
#define HWC_DEVICE_API_VERSION_1_2 HARDWARE_DEVICE_API_VERSION_2(1, 2, HWC_HEADER_VERSION)
#define HWC_DEVICE_API_VERSION_1_3 HARDWARE_DEVICE_API_VERSION_2(1, 3, HWC_HEADER_VERSION)
#define HWC_DEVICE_API_VERSION_1_4 HARDWARE_DEVICE_API_VERSION_2(1, 4, HWC_HEADER_VERSION)
#define HWC_DEVICE_API_VERSION_1_5 HARDWARE_DEVICE_API_VERSION_2(1, 5, HWC_HEADER_VERSION)
// These macros are defined after the version macros that use them. That works because a macro is
// expanded where it is used, not where it is defined.
#define HWC_HEADER_VERSION 1
#define HARDWARE_MODULE_API_VERSION(maj, min) HARDWARE_MAKE_API_VERSION(maj, min)
#define HARDWARE_DEVICE_API_VERSION_2(maj, min, hdr) HARDWARE_MAKE_API_VERSION_2(maj, min, hdr)

// compositionType
enum {
  HWC_FRAMEBUFFER = 0,         // composed by the GPU into the framebuffer target
  HWC_OVERLAY = 1,             // shown by the composer from the layer's buffer
  HWC_BACKGROUND = 2,          // a solid colour (backgroundColor)
  HWC_FRAMEBUFFER_TARGET = 3,  // the GPU's result; the last layer of a display
  // A sideband layer uses sidebandStream, which shares its slot with handle.
  HWC_SIDEBAND = 4,
  HWC_CURSOR_OVERLAY = 5,
};

// flags
enum {
  // These flags are single bits that can be combined with OR in hwc_layer_1.flags.
  HWC_SKIP_LAYER = 0x00000001,
  HWC_IS_CURSOR_LAYER = 0x00000002,
};

// hints
enum {
  HWC_HINT_TRIPLE_BUFFER = 0x00000001,
  HWC_HINT_CLEAR_FB = 0x00000002,
};

// hwc_display_contents_1.flags
enum {
  HWC_GEOMETRY_CHANGED = 0x00000001,
};

// transform
enum {
  HWC_TRANSFORM_FLIP_H = 0x01,
  HWC_TRANSFORM_FLIP_V = 0x02,
  HWC_TRANSFORM_ROT_90 = 0x04,
  // The rotations are built from the flips. ROT_180 is FLIP_H | FLIP_V (0x01 | 0x02 = 0x03), and
  // ROT_270 is ROT_90 | ROT_180 (0x04 | 0x03 = 0x07).
  HWC_TRANSFORM_ROT_180 = 0x03,
  HWC_TRANSFORM_ROT_270 = 0x07,
};

// blending
enum {
  // These are distinct codes, not bits. They are compared whole, not tested by bit.
  HWC_BLENDING_NONE = 0x0100,
  HWC_BLENDING_PREMULT = 0x0105,
  HWC_BLENDING_COVERAGE = 0x0405,
};

// query
enum {
  HWC_BACKGROUND_LAYER_SUPPORTED = 0,
  HWC_VSYNC_PERIOD = 1,
  HWC_DISPLAY_TYPES_SUPPORTED = 2,
};

// eventControl
enum {
  HWC_EVENT_VSYNC = 0,
};

// displays
enum {
  HWC_DISPLAY_PRIMARY = 0,
  HWC_DISPLAY_EXTERNAL = 1,
  HWC_DISPLAY_VIRTUAL = 2,
  // The count of physical types covers primary and external (2), and the full count adds virtual
  // (3). Both can size arrays indexed by a disp value.
  HWC_NUM_PHYSICAL_DISPLAY_TYPES = 2,
  HWC_NUM_DISPLAY_TYPES = 3,
};

// getDisplayAttributes
enum {
  HWC_DISPLAY_NO_ATTRIBUTE = 0,
  HWC_DISPLAY_VSYNC_PERIOD = 1,
  HWC_DISPLAY_WIDTH = 2,
  HWC_DISPLAY_HEIGHT = 3,
  HWC_DISPLAY_DPI_X = 4,
  HWC_DISPLAY_DPI_Y = 5,
  HWC_DISPLAY_COLOR_TRANSFORM = 6,
};

// This is four bytes, asserted below. It overlays the first bytes of handle in the layer record.
typedef struct hwc_color {
  uint8_t r;
  uint8_t g;
  uint8_t b;
  uint8_t a;
} hwc_color_t;

typedef struct hwc_rect {
  int left;
  int top;
  int right;
  int bottom;
} hwc_rect_t;

// The float crop is the same 16 bytes as hwc_rect_t, so the three crop names in the layer union
// share one size.
typedef struct hwc_frect {
  float left;
  float top;
  float right;
  float bottom;
} hwc_frect_t;

// A count and a pointer to that many rectangles. That is 16 bytes on LP64 and 8 on 32-bit, which
// is what moves the later layer offsets apart between the two builds.
typedef struct hwc_region {
  size_t numRects;
  hwc_rect_t const* rects;
} hwc_region_t;

typedef void* hwc_display_t;
typedef void* hwc_surface_t;

typedef struct hwc_layer_1 {
  // The name holds at most 127 characters before its terminator.
  char name[128];  // NUL-terminated
  int32_t compositionType;
  uint32_t hints;
  uint32_t flags;
  // backgroundColor and handle start at the same offset, 144 on LP64 and 140 on 32-bit, so
  // compositionType decides which view is meaningful.
  union {
    hwc_color_t backgroundColor;  // HWC_BACKGROUND
    struct {
      union {
        buffer_handle_t handle;
        const native_handle_t* sidebandStream;
      };
      uint32_t transform;
      int32_t blending;
      // There are three names for one 16-byte crop. sourceCropi and sourceCrop read it as ints,
      // while sourceCropf reads the same bytes as floats.
      union {
        hwc_rect_t sourceCropi;
        hwc_rect_t sourceCrop;
        hwc_frect_t sourceCropf;
      };
      hwc_rect_t displayFrame;
      hwc_region_t visibleRegionScreen;
      int acquireFenceFd;
      // releaseFenceFd directly follows acquireFenceFd, so the two can be written as one pair of
      // ints, as the headers test does.
      int releaseFenceFd;
      uint8_t planeAlpha;
      // After planeAlpha at 216 the explicit pad reaches 220. On LP64 the compiler adds four more
      // bytes so that surfaceDamage sits aligned at 224.
      uint8_t _pad[3];
      hwc_region_t surfaceDamage;
    };
  };
#ifdef __LP64__
  // The buffer fields end at 240 on LP64, and 8 reserved bytes bring the record to the asserted
  // 248. On 32-bit they end at 212, and 12 bytes give 224.
  uint8_t reserved[120 - 112];
#else
  uint8_t reserved[96 - 84];
#endif
} hwc_layer_1_t;

typedef struct hwc_display_contents_1 {
  int retireFenceFd;
  // These are two views of the same bytes after retireFenceFd: 16 bytes on LP64 and 8 on 32-bit.
  union {
    struct {
      hwc_display_t dpy;
      hwc_surface_t sur;
    };
    struct {
      buffer_handle_t outbuf;
      int outbufAcquireFenceFd;
    };
  };
  uint32_t flags;
  size_t numHwLayers;
  // This is a zero-length trailing array, so sizeof excludes the layers. On LP64, layer i starts
  // at 40 + 248 * i bytes, and the record must be allocated with room for numHwLayers of them.
  hwc_layer_1_t hwLayers[0];
} hwc_display_contents_1_t;

// The callbacks are handed over with registerProcs. Each one gets the same procs pointer back, so
// a caller can embed hwc_procs_t in a larger record.
typedef struct hwc_procs {
  void (*invalidate)(const struct hwc_procs* procs);
  void (*vsync)(const struct hwc_procs* procs, int disp, int64_t timestamp);
  void (*hotplug)(const struct hwc_procs* procs, int disp, int connected);
} hwc_procs_t;

// Holding only common, at offset 0, lets the hw_module_t pointer from hw_get_module be read as a
// hwc_module_t.
typedef struct hwc_module {
  struct hw_module_t common;
} hwc_module_t;

typedef struct hwc_composer_device_1 {
  // common comes first, so the hw_device_t pointer from the module's open can be read as this
  // record. prepare follows it at 120 on LP64 and 64 on 32-bit.
  struct hw_device_t common;
  int (*prepare)(struct hwc_composer_device_1* dev, size_t numDisplays,
                 hwc_display_contents_1_t** displays);
  int (*set)(struct hwc_composer_device_1* dev, size_t numDisplays,
             hwc_display_contents_1_t** displays);
  int (*eventControl)(struct hwc_composer_device_1* dev, int disp, int event, int enabled);
  // blank and setPowerMode occupy one pointer slot with different third arguments. Whichever
  // member is set is what a call through either name reaches.
  union {
    int (*blank)(struct hwc_composer_device_1* dev, int disp, int blank);
    int (*setPowerMode)(struct hwc_composer_device_1* dev, int disp, int mode);
  };
  int (*query)(struct hwc_composer_device_1* dev, int what, int* value);
  void (*registerProcs)(struct hwc_composer_device_1* dev, hwc_procs_t const* procs);
  void (*dump)(struct hwc_composer_device_1* dev, char* buff, int buff_len);
  int (*getDisplayConfigs)(struct hwc_composer_device_1* dev, int disp, uint32_t* configs,
                           size_t* numConfigs);
  int (*getDisplayAttributes)(struct hwc_composer_device_1* dev, int disp, uint32_t config,
                              const uint32_t* attributes, int32_t* values);
  int (*getActiveConfig)(struct hwc_composer_device_1* dev, int disp);
  int (*setActiveConfig)(struct hwc_composer_device_1* dev, int disp, int index);
  int (*setCursorPositionAsync)(struct hwc_composer_device_1* dev, int disp, int x_pos, int y_pos);
  // reserved_proc keeps one more pointer slot at the end of the function table.
  void* reserved_proc[1];
} hwc_composer_device_1_t;

#ifdef __cplusplus
}
#endif

KEL_HW_STATIC_ASSERT(sizeof(hwc_color_t) == 4);
KEL_HW_STATIC_ASSERT(sizeof(hwc_rect_t) == 16);
KEL_HW_STATIC_ASSERT(sizeof(hwc_frect_t) == 16);
// The first three fields sit at the same offsets on both word sizes. Everything after them depends
// on pointer width and is checked per build.
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, name) == 0);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, compositionType) == 128);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, hints) == 132);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, flags) == 136);
#ifdef __LP64__
// The LP64 list also pins fields the 32-bit list does not, such as visibleRegionScreen,
// surfaceDamage and the display-contents flags, so either build catches a shift.
KEL_HW_STATIC_ASSERT(sizeof(hwc_layer_1_t) == 248);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, handle) == 144);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, backgroundColor) == 144);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, transform) == 152);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, blending) == 156);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, sourceCropi) == 160);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, displayFrame) == 176);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, visibleRegionScreen) == 192);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, acquireFenceFd) == 208);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, releaseFenceFd) == 212);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, planeAlpha) == 216);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, surfaceDamage) == 224);
KEL_HW_STATIC_ASSERT(sizeof(hwc_display_contents_1_t) == 40);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_display_contents_1_t, flags) == 24);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_display_contents_1_t, numHwLayers) == 32);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_composer_device_1_t, prepare) == 120);
#else
KEL_HW_STATIC_ASSERT(sizeof(hwc_layer_1_t) == 224);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, handle) == 140);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, backgroundColor) == 140);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, sourceCropi) == 152);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, displayFrame) == 168);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, acquireFenceFd) == 192);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, releaseFenceFd) == 196);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_layer_1_t, planeAlpha) == 200);
KEL_HW_STATIC_ASSERT(sizeof(hwc_display_contents_1_t) == 20);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hwc_composer_device_1_t, prepare) == 64);
#endif
