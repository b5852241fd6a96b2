#pragma once

#include <stdint.h>
#include <utils/String8.h>

#include "unique_fd.h"

namespace peloos {

// Owns a software sync timeline. Fences are issued at increasing points; advancing the timeline
// to a point signals the fences up to it, and destroying it signals every fence it issued.
class UniqueTimeline {
 public:
  UniqueTimeline(const char* name, int id, unsigned int initial_point);
  ~UniqueTimeline();
  UniqueTimeline(const UniqueTimeline&) = delete;
  UniqueTimeline& operator=(const UniqueTimeline&) = delete;

  // 0 when advanced or when point is not beyond the signalled point; the sync library's error
  // otherwise.
  int IncreaseTimelineToPoint(int point);
  // A fence at the next point, owned by the caller; 0 or less on failure.
  int CreateNextTimelineFence();
  // The timeline's descriptor, and the point of the newest fence it issued.
  int Get() const { return fd_.Get(); }
  uint32_t LastIssuedPoint() const { return last_point_; }

 private:
  UniqueFd fd_;
  uint32_t last_point_;
  uint32_t signaled_point_;
  android::String8 name_;
};

}  // namespace peloos
