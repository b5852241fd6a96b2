#pragma once

// Fences watched from the Wayland display thread's wait: work that must not start before a fence
// signals runs on that thread once the fence polls readable, and the thread never blocks on the
// fence itself, so compositor events keep flowing meanwhile.

#include <poll.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "unique_fence.h"

namespace peloos {

class FenceWatcher {
 public:
  FenceWatcher();
  // Closes the fences still watched; their callbacks never run.
  ~FenceWatcher();
  FenceWatcher(const FenceWatcher&) = delete;
  FenceWatcher& operator=(const FenceWatcher&) = delete;

  // Takes the fence; onSignal runs on the watching thread once the fence has signalled (or
  // failed), and the fence is closed after it. Returns the watch's id, 0 for an invalid fence
  // (onSignal then never runs).
  uint64_t Watch(UniqueFence fence, std::function<void()> onSignal);
  // Ends a watch and closes its fence; if its callback is running on another thread, waits for
  // it to return. An unknown or finished id does nothing.
  void Cancel(uint64_t id);
  size_t Watched() const;

  // For the watching thread: appends what to poll (a wake-up descriptor and every fence); the
  // wait ends when a watch is added from another thread.
  void AddPollFds(std::vector<pollfd>& fds);
  // With the entries AddPollFds appended, after the poll: runs the callbacks of the fences
  // that signalled.
  void Dispatch(const pollfd* fds, size_t count);

 private:
  struct Watch_ {
    UniqueFence fence;
    std::function<void()> onSignal;
  };

  mutable std::mutex lock_;
  std::condition_variable done_;
  UniqueFd wake_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, Watch_> watches_;
  // The ids whose entries the last AddPollFds appended, in order after the wake-up descriptor.
  std::vector<uint64_t> polled_;
  // Callbacks running now, and the thread running them.
  std::set<uint64_t> running_;
  std::thread::id dispatcher_;
};

}  // namespace peloos
