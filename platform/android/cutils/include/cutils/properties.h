#pragma once

// System properties over an in-process store. The store is seeded once, at first use, from the
// file named by KEL_PROPERTIES_FILE ("key=value" lines; blank lines and lines starting with '#'
// are skipped).

#include <stdbool.h>
#include <stdint.h>

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value (or default_value when unset; "" when that is null) into value, which holds
// PROPERTY_VALUE_MAX bytes. Returns the length copied.
int property_get(const char* key, char* value, const char* default_value);
// "1", "y", "yes", "on", "true" are true; "0", "n", "no", "off", "false" false; anything else
// gives default_value.
bool property_get_bool(const char* key, bool default_value);
int64_t property_get_int64(const char* key, int64_t default_value);
int32_t property_get_int32(const char* key, int32_t default_value);
// 0 on success, -1 when the key or value is too long or a "ro." property is already set.
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
