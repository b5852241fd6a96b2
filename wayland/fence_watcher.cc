/*
 * Tracks fences by id for one dispatching thread. Watch stores a fence with its callback and wakes
 * that thread's poll through an eventfd; AddPollFds lists the eventfd and each fence; Dispatch
 * runs, outside the lock, the callbacks of fences that polled ready. Cancel removes a watch and,
 * from any other thread, waits until a running callback with that id has returned.
 */
#include "fence_watcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace peloos {

// Non-blocking, so Dispatch can drain the counter and a write to a full counter fails instead of
// blocking. If eventfd fails, Watch skips the wake-up.
FenceWatcher::FenceWatcher() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FenceWatcher::~FenceWatcher() = default;

uint64_t FenceWatcher::Watch(UniqueFence fence, std::function<void()> onSignal) {
  if (!fence) return 0;
  uint64_t id;
  bool wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Ids start at 1, which leaves 0 for a refused fence.
    id = ++nextId_;
    watches_.emplace(id, Watch_{std::move(fence), std::move(onSignal)});
    wake = std::this_thread::get_id() != dispatcher_;
  }
  // The watching thread picks new fences up on its next wait; one already waiting is woken.
  if (wake && wake_) {
    const uint64_t one = 1;
    if (write(wake_.Get(), &one, sizeof(one)) < 0) {
      // A full counter has a wake-up pending already.
    }
  }
  return id;
}

void FenceWatcher::Cancel(uint64_t id) {
  // Declared before the guard, so the fence is closed and the callback destroyed only after the
  // lock is released.
  Watch_ cancelled;
  std::unique_lock<std::mutex> guard(lock_);
  if (auto it = watches_.find(id); it != watches_.end()) {
    cancelled = std::move(it->second);
    watches_.erase(it);
  }
  // On the dispatching thread, a running callback can only be the caller itself, so waiting for it
  // would never end.
  if (std::this_thread::get_id() != dispatcher_) {
    done_.wait(guard, [&] { return running_.count(id) == 0; });
  }
}

size_t FenceWatcher::Watched() const {
  std::lock_guard<std::mutex> guard(lock_);
  return watches_.size();
}

void FenceWatcher::AddPollFds(std::vector<pollfd>& fds) {
  std::lock_guard<std::mutex> guard(lock_);
  dispatcher_ = std::this_thread::get_id();
  fds.push_back({wake_.Get(), POLLIN, 0});
  // Rebuilt in the same order as the entries appended, so fds entry i (for i of 1 or more) belongs
  // to polled_[i - 1].
  polled_.clear();
  for (const auto& [id, watch] : watches_) {
    fds.push_back({watch.fence.Get(), POLLIN, 0});
    polled_.push_back(id);
  }
}

void FenceWatcher::Dispatch(const pollfd* fds, size_t count) {
  if (count == 0) return;
  if (fds[0].revents & POLLIN) {
    uint64_t drained;
    // One read empties the counter; the next fails because the descriptor is non-blocking, which
    // ends the loop.
    while (read(wake_.Get(), &drained, sizeof(drained)) > 0) {
    }
  }
  std::vector<std::pair<uint64_t, Watch_>> ready;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 1; i < count && i - 1 < polled_.size(); ++i) {
      // A signalled fence polls readable; an error counts as the end of the wait too.
      if (fds[i].revents == 0) continue;
      auto it = watches_.find(polled_[i - 1]);
      if (it == watches_.end()) continue;  // cancelled while polled
      // Marked running before the lock is released, so a Cancel on another thread waits for this
      // callback.
      running_.insert(it->first);
      ready.emplace_back(it->first, std::move(it->second));
      watches_.erase(it);
    }
  }
  // Callbacks run without the lock, so they may call Watch or Cancel themselves; each fence is
  // closed after its callback.
  for (auto& [id, watch] : ready) {
    if (watch.onSignal) watch.onSignal();
    watch.fence.Reset();
  }
  if (ready.empty()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [id, watch] : ready) running_.erase(id);
  }
  done_.notify_all();
}

}  // namespace peloos
