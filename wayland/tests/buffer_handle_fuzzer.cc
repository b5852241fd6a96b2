// Graphic buffer handles come from the composer service: whatever their header declares, reading
// them stays inside the words the handle holds. The handle is allocated at exactly the size its
// header declares, so AddressSanitizer sees any read past it.

#include <cutils/native_handle.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "buffer_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int header[3] = {0, 0, 0};
  memcpy(header, data, std::min(size, sizeof(header)));
  const size_t rest = size > sizeof(header) ? size - sizeof(header) : 0;
  // The declared data words. A negative count declares none; a handle is never larger than the
  // platform's limits, and a header that declares more than that is not a handle in memory.
  const int64_t words = std::max(header[1], 0) + int64_t{std::max(header[2], 0)};
  if (words > NATIVE_HANDLE_MAX_FDS + NATIVE_HANDLE_MAX_INTS) return 0;
  std::vector<int> storage(3 + words);
  memcpy(storage.data(), header, sizeof(header));
  memcpy(storage.data() + 3, data + sizeof(header) * (size > sizeof(header)),
         std::min<size_t>(rest, static_cast<size_t>(words) * sizeof(int)));
  // A heap block of exactly the handle's size.
  auto* handle = static_cast<native_handle_t*>(malloc(storage.size() * sizeof(int)));
  memcpy(handle, storage.data(), storage.size() * sizeof(int));
  peloos::BufferHandleInfo info;
  if (peloos::ReadBufferHandle(handle, &info)) {
    // What was read must be what the handle says.
    if (info.planes == 0 || info.planes > 4) __builtin_trap();
    for (uint32_t i = 0; i < info.planes; ++i) {
      if (info.fds[i] < 0) __builtin_trap();
    }
  }
  free(handle);
  return 0;
}
