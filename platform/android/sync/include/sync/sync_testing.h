#pragma once

// Test hooks of the sync library.

#include <stddef.h>

namespace android::sync_testing {

// false: timeline creation fails as on a kernel without the software sync driver.
void SetSwSyncAvailable(bool available);

class ScopedSwSyncUnavailable {
 public:
  ScopedSwSyncUnavailable() { SetSwSyncAvailable(false); }
  ~ScopedSwSyncUnavailable() { SetSwSyncAvailable(true); }
  ScopedSwSyncUnavailable(const ScopedSwSyncUnavailable&) = delete;
  ScopedSwSyncUnavailable& operator=(const ScopedSwSyncUnavailable&) = delete;
};

// Processes timelines closed since the last library call and forgets fences nobody holds any
// more. Afterwards the library holds descriptors only for pending fences of live timelines.
void CollectClosed();

// Timelines and pending fences the library tracks (after CollectClosed, the live ones).
size_t LiveTimelines();
size_t PendingFences();

}  // namespace android::sync_testing
