#pragma once

// A handle carrying file descriptors followed by plain integers: data[0..numFds) are descriptors,
// data[numFds..numFds+numInts) integers.

#ifdef __cplusplus
extern "C" {
#endif

#define NATIVE_HANDLE_MAX_FDS 1024
#define NATIVE_HANDLE_MAX_INTS 1024

typedef struct native_handle {
  int version;  // sizeof(native_handle_t)
  int numFds;
  int numInts;
  int data[0];
} native_handle_t;

// A graphic buffer is passed around as its native handle.
typedef const native_handle_t* buffer_handle_t;

// Allocates a handle with room for the given counts; descriptors and integers are zeroed.
native_handle_t* native_handle_create(int numFds, int numInts);
// Closes the descriptors it holds. 0, or the negative errno of the first failing close.
int native_handle_close(const native_handle_t* h);
// Frees the handle (not its descriptors). 0, or -EINVAL for a handle of the wrong version.
int native_handle_delete(native_handle_t* h);
// A new handle with dup()s of the descriptors and a copy of the integers; null on failure.
native_handle_t* native_handle_clone(const native_handle_t* handle);

#ifdef __cplusplus
}
#endif
