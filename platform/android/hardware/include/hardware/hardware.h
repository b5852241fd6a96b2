#pragma once

// Hardware modules: the descriptor a plug-in exports under HAL_MODULE_INFO_SYM and the device
// record its open method returns. Both are binary contracts with the loader and the caller.

#include <cutils/native_handle.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAKE_TAG_CONSTANT(A, B, C, D) (((A) << 24) | ((B) << 16) | ((C) << 8) | (D))
#define HARDWARE_MODULE_TAG MAKE_TAG_CONSTANT('H', 'W', 'M', 'T')
#define HARDWARE_DEVICE_TAG MAKE_TAG_CONSTANT('H', 'W', 'D', 'T')

#define HARDWARE_MAKE_API_VERSION(maj, min) ((((maj)&0xff) << 8) | ((min)&0xff))
#define HARDWARE_MAKE_API_VERSION_2(maj, min, hdr) \
  ((((maj)&0xff) << 24) | (((min)&0xff) << 16) | ((hdr)&0xffff))
#define HARDWARE_HAL_API_VERSION HARDWARE_MAKE_API_VERSION(1, 0)

// The symbol every module exports, and its name for dlsym().
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

typedef struct hw_module_methods_t {
  int (*open)(const struct hw_module_t* module, const char* id, struct hw_device_t** device);
} hw_module_methods_t;

typedef struct hw_module_t {
  uint32_t tag;  // HARDWARE_MODULE_TAG
  uint16_t module_api_version;
  uint16_t hal_api_version;
  const char* id;
  const char* name;
  const char* author;
  struct hw_module_methods_t* methods;
  void* dso;  // set by the loader
#ifdef __LP64__
  uint64_t reserved[32 - 7];
#else
  uint32_t reserved[32 - 7];
#endif
} hw_module_t;

typedef struct hw_device_t {
  uint32_t tag;  // HARDWARE_DEVICE_TAG
  uint32_t version;
  struct hw_module_t* module;
#ifdef __LP64__
  uint64_t reserved[12];
#else
  uint32_t reserved[12];
#endif
  int (*close)(struct hw_device_t* device);
} hw_device_t;

// The loader (libhardware): finds the plug-in "<id>.<variant>.so" of a module id in the module
// directories, the variant taken from the properties "ro.hardware.<id>", "ro.hardware",
// "ro.product.board", "ro.board.platform", "ro.arch", else "default". It checks the exported
// descriptor's id and leaves the plug-in loaded. 0, or -ENOENT/-EINVAL with a log line.
int hw_get_module(const char* id, const struct hw_module_t** module);
// The same for the instance inst of a module class: "<class>.<inst>" when inst is given.
int hw_get_module_by_class(const char* class_id, const char* inst,
                           const struct hw_module_t** module);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define KEL_HW_STATIC_ASSERT(cond) static_assert(cond, #cond)
#else
#define KEL_HW_STATIC_ASSERT(cond) _Static_assert(cond, #cond)
#endif

#ifdef __LP64__
KEL_HW_STATIC_ASSERT(sizeof(hw_module_t) == 248);
KEL_HW_STATIC_ASSERT(sizeof(hw_device_t) == 120);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hw_device_t, close) == 112);
#else
KEL_HW_STATIC_ASSERT(sizeof(hw_module_t) == 128);
KEL_HW_STATIC_ASSERT(sizeof(hw_device_t) == 64);
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hw_device_t, close) == 60);
#endif
KEL_HW_STATIC_ASSERT(__builtin_offsetof(hw_module_t, id) == 8);
