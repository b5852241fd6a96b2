#pragma once

// Software sync timelines, emulated in user space.
//
// A timeline is a descriptor the caller owns and closes with close(). Fences created on it at a
// value signal when the timeline is increased to that value; when the timeline's last descriptor
// is closed, the fences still pending signal with status -ENOENT. Nothing tells a process that a
// descriptor closed, so the library looks: each call that makes a timeline or a fence, merges or
// describes fences at one of the timelines with pending fences, in turn (a call costs the same
// however many there are), and a sync_wait() waiting on a fence every 20 ms at all of them.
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
