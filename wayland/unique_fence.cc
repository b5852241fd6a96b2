// Waits on, merges and describes sync-file fences held in a UniqueFd. An unbounded Wait first
// waits two seconds. If that times out, it logs the text GetDebugStateDump builds and then waits
// without limit. The dump reads the fence's kernel info and each of its points through the sync
// library.
#define LOG_TAG "kel_sync_fence"

#include "unique_fence.h"

#include <errno.h>
#include <log/log.h>
#include <sync/sync.h>

namespace peloos {

namespace {

constexpr int kWarningTimeoutMs = 2000;

const char* StatusWord(int status) {
  switch (status) {
    case 0:
      return "active";
    case 1:
      return "signaled";
    default:
      return "error";
  }
}

}  // namespace

int UniqueFence::Wait(int timeout_ms) {
  if (timeout_ms != -1) return sync_wait(fd_.Get(), timeout_ms);
  // With -1, the first wait is capped at kWarningTimeoutMs. Only ETIME, a timeout, leads on to the
  // warning and the unbounded wait; any other failure is returned as it is.
  int ret = sync_wait(fd_.Get(), kWarningTimeoutMs);
  if (ret >= 0 || errno != ETIME) return ret;
  android::String8 dump;
  GetDebugStateDump(dump);
  ALOGW("Waited on fence %d for %d ms. %s", fd_.Get(), kWarningTimeoutMs, dump.c_str());
  return sync_wait(fd_.Get(), -1);
}

UniqueFence UniqueFence::Merge(const char* name, const UniqueFence& a, const UniqueFence& b) {
  UniqueFence result;
  // Two empty inputs give an empty fence without calling sync_merge, and no error is logged for
  // that case.
  if (!a && !b) return result;
  if (a && b) {
    result = UniqueFence(sync_merge(name, a.Get(), b.Get()));
  } else {
    // Merging the one valid fence with itself still hands the caller a descriptor of its own.
    const UniqueFence& valid = a ? a : b;
    result = UniqueFence(sync_merge(name, valid.Get(), valid.Get()));
  }
  if (!result) ALOGE("Failed to merge fences");
  return result;
}

void UniqueFence::GetDebugStateDump(android::String8& out) const {
  struct sync_file_info* info = sync_file_info(fd_.Get());
  if (info == nullptr) {
    out.append("no debug info available");
    return;
  }
  out.appendFormat("name: %s status: %d (%s)", info->name, info->status, StatusWord(info->status));
  const struct sync_fence_info* points = sync_get_fence_info(info);
  for (uint32_t i = 0; i < info->num_fences; ++i) {
    out.appendFormat("\n%*spt %u driver: %s obj: %s: status: %d(%s) timestamp: %llu", 8, "", i,
                     points[i].driver_name, points[i].obj_name, points[i].status,
                     StatusWord(points[i].status),
                     static_cast<unsigned long long>(points[i].timestamp_ns));
  }
  // The info from sync_file_info is freed here, after the point array taken from it has been read;
  // the early return above has nothing to free.
  sync_file_info_free(info);
}

}  // namespace peloos
