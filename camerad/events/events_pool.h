// The requests of one camera that wait for their response, by message id. A request ends exactly
// once: with its response, with an empty payload when its time-out has passed, or with an empty
// payload when the pool goes (the camera went away).
#ifndef CAMERAD_EVENTS_EVENTS_POOL_H_
#define CAMERAD_EVENTS_EVENTS_POOL_H_

#include <base/functional/callback.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "utils/wall_clock.h"

class EventsPool {
 public:
  // Receives the response payload; empty when the request failed.
  using ResponseCallback = base::OnceCallback<void(const std::string& payload)>;

  explicit EventsPool(WallClock* clock = WallClock::System());
  // Ends every request still waiting with an empty payload.
  ~EventsPool();
  EventsPool(const EventsPool&) = delete;
  EventsPool& operator=(const EventsPool&) = delete;

  // Files the callback under id. An id already waiting keeps its entry; the new callback is
  // released without being run and false is returned.
  bool Add(uint64_t id, ResponseCallback callback, uint64_t timeout_us);
  // Runs and removes the callback filed under id; false (with the error line) when there is none.
  bool Dispatch(uint64_t id, const std::string& payload);
  // Ends, with an empty payload, every request whose id (its time of sending) lies more than its
  // time-out in the past.
  void Sweep();
  // Removes the entry without running it (its request could not be sent).
  ResponseCallback Take(uint64_t id);

  bool empty() const;
  size_t size() const;
  void set_clock(WallClock* clock) { clock_ = clock; }

 private:
  struct Entry {
    ResponseCallback callback;
    uint64_t timeout;
  };

  std::atomic<WallClock*> clock_;
  // Callbacks always run with the lock released: a response may well send the next request.
  mutable std::mutex lock_;
  std::unordered_map<uint64_t, Entry> events_;
};

#endif  // CAMERAD_EVENTS_EVENTS_POOL_H_
