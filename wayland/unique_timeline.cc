// Drives a sw_sync timeline. CreateNextTimelineFence issues a fence one point past last_point_,
// IncreaseTimelineToPoint advances the counter to signal fences up to a point, and the destructor
// advances past every issued fence. Both counters change only after the sync library reports
// success.
#define LOG_TAG "kel_sync_timeline"

#include "unique_timeline.h"

#include <log/log.h>
#include <sync/sw_sync.h>

namespace peloos {

UniqueTimeline::UniqueTimeline(const char* name, int id, unsigned int initial_point)
    : fd_(sw_sync_timeline_create()), last_point_(initial_point), signaled_point_(0) {
  if (fd_) {
    name_.appendFormat("%s.%d.%d", name, id, fd_.Get());
    ALOGD("create a timeline %s", name_.c_str());
  } else {
    ALOGE("Failed to create a timeline.");
  }
}

UniqueTimeline::~UniqueTimeline() {
  int32_t outstanding = static_cast<int32_t>(last_point_ - signaled_point_);
  if (outstanding > 0) {
    // Every fence ever handed out must signal, or its waiters would hang.
    int ret = sw_sync_timeline_inc(fd_.Get(), static_cast<unsigned>(outstanding));
    if (ret != 0) {
      ALOGE("Failed to increment sync timeline %d", ret);
    } else {
      signaled_point_ = last_point_;
    }
  }
}

int UniqueTimeline::IncreaseTimelineToPoint(int point) {
  // Unsigned subtraction read as signed handles wraparound: signaled 0xFFFFFFFE and point 1 give
  // delta 3. A point at or behind the signalled one gives a delta below 1, and nothing is done.
  int32_t delta = static_cast<int32_t>(static_cast<uint32_t>(point) - signaled_point_);
  if (delta < 1) return 0;
  int ret = sw_sync_timeline_inc(fd_.Get(), static_cast<unsigned>(delta));
  if (ret != 0) {
    ALOGE("Failed to increment sync timeline %d", ret);
    return ret;
  }
  signaled_point_ = static_cast<uint32_t>(point);
  return 0;
}

int UniqueTimeline::CreateNextTimelineFence() {
  int fd = sw_sync_fence_create(fd_.Get(), name_.c_str(), last_point_ + 1);
  if (fd > 0) ++last_point_;
  return fd;
}

}  // namespace peloos
