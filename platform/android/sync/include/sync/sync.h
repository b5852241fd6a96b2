#pragma once

// Waiting on, merging and describing sync-file fences.
//
// This machine's kernel has no software sync driver, so fences are emulated in user space (see
// sw_sync.h): a fence is still a real file descriptor that polls readable once it has signalled,
// so poll()/select() on it work as with a kernel fence.

#include <linux/sync_file.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Waits until the fence signals. timeout in ms, -1 for none. 0 when signalled; -1 with errno
// ETIME on time-out, EINVAL for a descriptor that cannot be waited on.
int sync_wait(int fd, int timeout);

// A new fence that signals when both inputs have; -1 with errno on failure.
int32_t sync_merge(const char* name, int32_t fd1, int32_t fd2);

// The fence's name, status (1 signalled, 0 active, negative error) and its points. Free with
// sync_file_info_free. Null with errno when fd is not a fence.
struct sync_file_info* sync_file_info(int32_t fd);
void sync_file_info_free(struct sync_file_info* info);

static inline struct sync_fence_info* sync_get_fence_info(const struct sync_file_info* info) {
  return (struct sync_fence_info*)(uintptr_t)info->sync_fence_info;
}

#ifdef __cplusplus
}
#endif
