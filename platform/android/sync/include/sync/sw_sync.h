#pragma once

// Software sync timelines, emulated in user space.
//
// A timeline is a descriptor the caller owns and closes with close(). Fences created on it at a
// value signal when the timeline is increased to that value; when the timeline's last descriptor
// is closed, the fences still pending signal with status -ENOENT. The library notices a closed
// timeline the next time it is called (any sync_* or sw_sync_* call, and periodically while
// sync_wait() waits on one of its fences), since nothing tells a process that a descriptor closed.
// Fences stay correct across fork() only in the parent; the child drops the parent's pending ones.

#ifdef __cplusplus
extern "C" {
#endif

// A new timeline at value 0; -1 with errno ENOENT when the driver is missing.
int sw_sync_timeline_create(void);
// Advances the timeline by count; 0, or -1 with errno.
int sw_sync_timeline_inc(int fd, unsigned count);
// A fence on the timeline that signals at value; -1 with errno on failure.
int sw_sync_fence_create(int fd, const char* name, unsigned value);

#ifdef __cplusplus
}
#endif
