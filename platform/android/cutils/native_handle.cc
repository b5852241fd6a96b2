/*
 * Creates, closes, deletes and clones handles whose single allocation holds a header and then
 * descriptors and integers. The version field records the header size, and close and delete refuse
 * a handle whose version differs. A clone dups each descriptor; if any dup fails, it closes those
 * already made and frees itself.
 */
#include <cutils/native_handle.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" native_handle_t* native_handle_create(int numFds, int numInts) {
  if (numFds < 0 || numInts < 0 || numFds > NATIVE_HANDLE_MAX_FDS ||
      numInts > NATIVE_HANDLE_MAX_INTS) {
    errno = EINVAL;
    return nullptr;
  }
  // The counts are at most 1024 each, so their sum cannot overflow.
  size_t size = sizeof(native_handle_t) + sizeof(int) * static_cast<size_t>(numFds + numInts);
  auto* h = static_cast<native_handle_t*>(calloc(1, size));
  if (h == nullptr) return nullptr;
  h->version = sizeof(native_handle_t);
  h->numFds = numFds;
  h->numInts = numInts;
  return h;
}

extern "C" int native_handle_close(const native_handle_t* h) {
  if (h == nullptr) return 0;
  if (h->version != sizeof(native_handle_t)) return -EINVAL;
  int result = 0;
  for (int i = 0; i < h->numFds; ++i) {
    // Negative slots are skipped. Every descriptor is still closed, but only the first failure's
    // errno is returned.
    if (h->data[i] >= 0 && close(h->data[i]) != 0 && result == 0) result = -errno;
  }
  return result;
}

extern "C" int native_handle_delete(native_handle_t* h) {
  if (h == nullptr) return 0;
  if (h->version != sizeof(native_handle_t)) return -EINVAL;
  free(h);
  return 0;
}

extern "C" native_handle_t* native_handle_clone(const native_handle_t* handle) {
  if (handle == nullptr) return nullptr;
  native_handle_t* clone = native_handle_create(handle->numFds, handle->numInts);
  if (clone == nullptr) return nullptr;
  for (int i = 0; i < handle->numFds; ++i) {
    clone->data[i] = dup(handle->data[i]);
    if (clone->data[i] < 0) {
      // errno is saved because the cleanup's close calls may change it.
      int saved = errno;
      // Shrinking numFds makes close touch only the dups already made, not the failed slot or any
      // slot after it.
      clone->numFds = i;
      native_handle_close(clone);
      native_handle_delete(clone);
      errno = saved;
      return nullptr;
    }
  }
  for (int i = 0; i < handle->numInts; ++i) {
    clone->data[handle->numFds + i] = handle->data[handle->numFds + i];
  }
  return clone;
}
