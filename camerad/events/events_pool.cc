/*
 * Keeps the callbacks in a map under one mutex and always removes an entry before running it,
 * outside the lock. Each callback therefore runs at most once, however Dispatch, Sweep and
 * destruction interleave.
 */
#include "events/events_pool.h"

#include <base/logging.h>

#include <utility>
#include <vector>

EventsPool::EventsPool(WallClock* clock) : clock_(clock) {}

// The map is swapped out under the lock, so the callbacks below run on a private copy while the
// pool is already empty.
EventsPool::~EventsPool() {
  std::unordered_map<uint64_t, Entry> left;
  {
    std::lock_guard<std::mutex> lock(lock_);
    left.swap(events_);
  }
  for (auto& [id, entry] : left) std::move(entry.callback).Run(std::string());
}

bool EventsPool::Add(uint64_t id, ResponseCallback callback, uint64_t timeout_us) {
  std::lock_guard<std::mutex> lock(lock_);
  // On a clash the new callback is destroyed with this frame, unrun.
  return events_.try_emplace(id, Entry{std::move(callback), timeout_us}).second;
}

bool EventsPool::Dispatch(uint64_t id, const std::string& payload) {
  // Taking the entry first means the callback runs with no lock held and cannot also be ended by a
  // concurrent Sweep.
  ResponseCallback callback = Take(id);
  if (callback.is_null()) {
    LOG(ERROR) << "Could not find a matched response " << id;
    return false;
  }
  std::move(callback).Run(payload);
  return true;
}

void EventsPool::Sweep() {
  // Read once, so that every entry is judged against one instant.
  const uint64_t now = clock_.load()->NowMicros();
  std::vector<ResponseCallback> due;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = events_.begin(); it != events_.end();) {
      // An id ahead of the clock (a clock set back) is not old, however far ahead it is.
      const uint64_t id = it->first;
      // Example: with id 1,000,000 and timeout 500,000, the entry expires at now 1,500,001. At
      // 1,500,000 the difference equals the time-out, so the entry stays.
      if (id <= now && now - id > it->second.timeout) {
        due.push_back(std::move(it->second.callback));
        it = events_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& callback : due) std::move(callback).Run(std::string());
}

EventsPool::ResponseCallback EventsPool::Take(uint64_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = events_.find(id);
  if (it == events_.end()) return ResponseCallback();
  ResponseCallback callback = std::move(it->second.callback);
  events_.erase(it);
  return callback;
}

bool EventsPool::empty() const {
  std::lock_guard<std::mutex> lock(lock_);
  return events_.empty();
}

size_t EventsPool::size() const {
  std::lock_guard<std::mutex> lock(lock_);
  return events_.size();
}
