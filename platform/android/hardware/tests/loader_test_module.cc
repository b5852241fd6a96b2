// A plug-in for the loader's test: it names its variant in its descriptor.
#include <hardware/hardware.h>

#ifndef KEL_TEST_ID
#define KEL_TEST_ID "kel_test"
#endif

#ifndef KEL_TEST_NO_SYMBOL
extern "C" {
__attribute__((visibility("default"))) hw_module_t HAL_MODULE_INFO_SYM = {
    .tag = HARDWARE_MODULE_TAG,
    .module_api_version = 1,
    .hal_api_version = 0,
    .id = KEL_TEST_ID,
    .name = KEL_TEST_VARIANT,
    .author = "kel",
    .methods = nullptr,
    .dso = nullptr,
    .reserved = {},
};
}
#else
extern "C" {
__attribute__((visibility("default"))) int kel_test_other_symbol = 0;
}
#endif
