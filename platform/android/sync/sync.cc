// User-space emulation of sync files and software sync timelines.
//
// A fence is one end of a Unix socket pair. The library keeps the other end while the fence is
// pending and closes it to signal: the fence end then reads end-of-file, which poll() reports as
// readable, in this process and in any other that received the descriptor. The fence end is bound
// to an abstract socket name that carries its id, so any duplicate of it is recognised with
// getsockname(); the name also disappears with the last descriptor, which tells the library that
// nobody holds the fence any more.
//
// A timeline is an unconnected Unix socket bound to an abstract name in the same way. The library
// keeps no descriptor of it, so a plain close() by its owner releases the name; the library finds
// out by trying to bind a probe socket to that name.

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sync/sw_sync.h>
#include <sync/sync.h>
#include <sync/sync_testing.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr char kFencePrefix[] = "kel-sync/f/";
constexpr char kTimelinePrefix[] = "kel-sync/t/";
constexpr char kDriverName[] = "sw_sync";
// How often a waiter on a pending fence looks for closed timelines.
constexpr int kClosedTimelineCheckMs = 20;
// Timelines with pending fences that an ordinary call looks at, in turn, so that a call costs the
// same however many timelines there are (a composer has one per layer, each with a fence pending).
constexpr int kProbesPerCall = 1;

uint64_t NowNs() {
  struct timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

struct Timeline {
  uint64_t id = 0;
  std::string address;  // abstract socket name
  std::string obj_name;
  uint32_t value = 0;
};

struct Point {
  std::shared_ptr<Timeline> timeline;
  uint32_t value = 0;
  int status = 0;  // 0 pending, 1 signalled, negative error
  uint64_t timestamp_ns = 0;
};

struct Fence {
  uint64_t id = 0;
  std::string address;
  std::string name;
  std::vector<std::shared_ptr<Point>> points;
  int peer = -1;  // held while pending; closing it signals the fence

  int Status() const {
    int error = 0;
    for (const auto& p : points) {
      if (p->status == 0) return 0;
      if (p->status < 0 && error == 0) error = p->status;
    }
    return error != 0 ? error : 1;
  }
};

struct Registry {
  std::mutex mutex;
  bool available = true;
  uint64_t nonce = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<Timeline>> timelines;
  std::map<uint64_t, std::shared_ptr<Fence>> fences;
  std::multimap<uint64_t, std::shared_ptr<Point>> pending;  // by timeline id
  size_t collect_threshold = 64;
  uint64_t probed = 0;  // the last timeline an ordinary call looked at
  size_t timeline_collect_threshold = 64;
};

void AtForkPrepare();
void AtForkParent();
void AtForkChild();

Registry& GetRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry;  // never destroyed: fences may be used from static destructors
    r->nonce = std::random_device()() ^ (static_cast<uint64_t>(getpid()) << 32) ^ NowNs();
    pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild);
    return r;
  }();
  return *registry;
}

void AtForkPrepare() { GetRegistry().mutex.lock(); }
void AtForkParent() { GetRegistry().mutex.unlock(); }
void AtForkChild() {
  // The child must not keep the parent's pending fences from signalling.
  Registry& r = GetRegistry();
  for (auto& [id, fence] : r.fences) {
    if (fence->peer >= 0) close(fence->peer);
    fence->peer = -1;
  }
  r.fences.clear();
  r.timelines.clear();
  r.pending.clear();
  r.nonce ^= static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15ULL;
  r.mutex.unlock();
}

socklen_t MakeAddress(const std::string& name, sockaddr_un* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof(addr->sun_path) - 1);
  memcpy(addr->sun_path + 1, name.data(), n);  // sun_path[0] = 0: abstract namespace
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

int BindTo(int fd, const std::string& name) {
  sockaddr_un addr;
  socklen_t len = MakeAddress(name, &addr);
  return bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
}

// True while some descriptor of the socket bound to name is open.
bool NameInUse(const std::string& name) {
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell; assume alive
  bool in_use = BindTo(probe, name) != 0 && errno == EADDRINUSE;
  close(probe);
  return in_use;
}

// The abstract name the descriptor is bound to, or "" when it is not one of ours.
std::string BoundName(int fd) {
  sockaddr_un addr;
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  if (len <= offsetof(sockaddr_un, sun_path) + 1 || addr.sun_path[0] != '\0') return "";
  return std::string(addr.sun_path + 1, len - offsetof(sockaddr_un, sun_path) - 1);
}

std::string NameFor(const Registry& r, const char* prefix, uint64_t id) {
  char text[80];
  snprintf(text, sizeof(text), "%s%016llx/%llu", prefix, static_cast<unsigned long long>(r.nonce),
           static_cast<unsigned long long>(id));
  return text;
}

// Id of the object named name under prefix in this process, 0 otherwise.
uint64_t IdFromName(const Registry& r, const std::string& name, const char* prefix) {
  std::string own = NameFor(r, prefix, 0);
  std::string stem = own.substr(0, own.size() - 1);  // up to and including the last '/'
  if (name.compare(0, stem.size(), stem) != 0) return 0;
  return strtoull(name.c_str() + stem.size(), nullptr, 10);
}

bool IsOurFenceName(const std::string& name) {
  return name.compare(0, sizeof(kFencePrefix) - 1, kFencePrefix) == 0;
}

// All with the registry's mutex held.

void SignalReadyFences(Registry& r) {
  for (auto& [id, fence] : r.fences) {
    if (fence->peer >= 0 && fence->Status() != 0) {
      close(fence->peer);
      fence->peer = -1;
    }
  }
}

void AdvanceTimeline(Registry& r, Timeline& timeline, uint32_t count) {
  timeline.value += count;
  uint64_t now = NowNs();
  auto range = r.pending.equal_range(timeline.id);
  for (auto it = range.first; it != range.second;) {
    // Points are compared as the kernel does: a point at or below the value has signalled.
    if (static_cast<int32_t>(it->second->value - timeline.value) <= 0) {
      it->second->status = 1;
      it->second->timestamp_ns = now;
      it = r.pending.erase(it);
    } else {
      ++it;
    }
  }
  SignalReadyFences(r);
}

void ReleaseTimeline(Registry& r, uint64_t id) {
  uint64_t now = NowNs();
  auto range = r.pending.equal_range(id);
  for (auto it = range.first; it != range.second; ++it) {
    it->second->status = -ENOENT;
    it->second->timestamp_ns = now;
  }
  r.pending.erase(id);
  r.timelines.erase(id);
  SignalReadyFences(r);
}

// Which timelines ProbeTimelines looks at.
enum class Probe {
  kNextPending,  // the next kProbesPerCall with pending fences after the last one looked at
  kAllPending,   // every one with pending fences (their fences must signal)
  kAll,          // every one (closed idle ones are forgotten too)
};

// Forgets the timelines found closed; their pending fences signal with an error.
void ProbeTimelines(Registry& r, Probe which) {
  std::vector<uint64_t> closed;
  auto probe = [&](uint64_t id) {
    auto it = r.timelines.find(id);
    if (it != r.timelines.end() && !NameInUse(it->second->address)) closed.push_back(id);
  };
  switch (which) {
    case Probe::kAll:
      for (const auto& [id, timeline] : r.timelines) probe(id);
      r.timeline_collect_threshold = std::max<size_t>(64, 2 * (r.timelines.size() - closed.size()));
      break;
    case Probe::kAllPending:
      for (auto it = r.pending.begin(); it != r.pending.end();
           it = r.pending.upper_bound(it->first)) {
        probe(it->first);
      }
      break;
    case Probe::kNextPending:
      for (int probes = 0; probes < kProbesPerCall && !r.pending.empty(); ++probes) {
        auto next = r.pending.upper_bound(r.probed);
        if (next == r.pending.end()) next = r.pending.begin();  // round again from the first
        if (probes > 0 && next->first == r.probed) break;       // fewer pending than probes
        r.probed = next->first;
        probe(r.probed);
      }
      break;
  }
  for (uint64_t id : closed) ReleaseTimeline(r, id);
}

// Forgets the fences nobody holds any more.
void ForgetFences(Registry& r) {
  for (auto it = r.fences.begin(); it != r.fences.end();) {
    const Fence& f = *it->second;
    bool gone;
    if (f.peer >= 0) {
      // The peer reads end-of-file once every descriptor of the fence end is closed.
      pollfd p = {f.peer, POLLIN, 0};
      gone = poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN)) != 0;
    } else {
      gone = !NameInUse(f.address);
    }
    if (gone) {
      if (f.peer >= 0) close(f.peer);
      it = r.fences.erase(it);
    } else {
      ++it;
    }
  }
  r.collect_threshold = std::max<size_t>(64, 2 * r.fences.size());
}

void CollectClosedLocked(Registry& r) {
  ProbeTimelines(r, Probe::kAll);
  ForgetFences(r);
}

// What every call does: one busy timeline looked at, and a pass over all the timelines or all the
// fences once twice as many have piled up as the last pass left, so that a call costs the same
// (in the long run) however many there are.
void Collect(Registry& r) {
  ProbeTimelines(
      r, r.timelines.size() >= r.timeline_collect_threshold ? Probe::kAll : Probe::kNextPending);
  if (r.fences.size() >= r.collect_threshold) ForgetFences(r);
}

std::shared_ptr<Timeline> FindTimeline(Registry& r, int fd) {
  uint64_t id = IdFromName(r, BoundName(fd), kTimelinePrefix);
  auto it = r.timelines.find(id);
  return it == r.timelines.end() ? nullptr : it->second;
}

std::shared_ptr<Fence> FindFence(Registry& r, int fd) {
  uint64_t id = IdFromName(r, BoundName(fd), kFencePrefix);
  auto it = r.fences.find(id);
  return it == r.fences.end() ? nullptr : it->second;
}

bool PollsReadable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Creates the descriptor pair of a new fence with the given points; -1 with errno on failure.
int CreateFence(Registry& r, const char* name, std::vector<std::shared_ptr<Point>> points) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  auto fence = std::make_shared<Fence>();
  fence->id = r.next_id++;
  fence->address = NameFor(r, kFencePrefix, fence->id);
  if (BindTo(pair[0], fence->address) != 0) {
    int saved = errno;
    close(pair[0]);
    close(pair[1]);
    errno = saved;
    return -1;
  }
  fence->name = name != nullptr ? name : "";
  fence->name.resize(std::min<size_t>(fence->name.size(), sizeof(sync_file_info::name) - 1));
  fence->points = std::move(points);
  fence->peer = pair[1];
  if (fence->Status() != 0) {
    close(fence->peer);
    fence->peer = -1;
  }
  r.fences[fence->id] = fence;
  return pair[0];
}

std::string ProcessName() {
  char comm[17] = {};
  prctl(PR_GET_NAME, comm);
  return comm;
}

void CopyName(char* dst, size_t size, const std::string& src) {
  size_t n = std::min(size - 1, src.size());
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

}  // namespace

extern "C" int sw_sync_timeline_create(void) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.available) {
    errno = ENOENT;  // as opening the missing driver node
    return -1;
  }
  Collect(r);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto timeline = std::make_shared<Timeline>();
  timeline->id = r.next_id++;
  timeline->address = NameFor(r, kTimelinePrefix, timeline->id);
  timeline->obj_name = ProcessName();
  if (BindTo(fd, timeline->address) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  r.timelines[timeline->id] = timeline;
  return fd;
}

extern "C" int sw_sync_timeline_inc(int fd, unsigned count) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::shared_ptr<Timeline> timeline = FindTimeline(r, fd);
  if (timeline == nullptr) {
    errno = EINVAL;
    return -1;
  }
  AdvanceTimeline(r, *timeline, count);
  return 0;
}

extern "C" int sw_sync_fence_create(int fd, const char* name, unsigned value) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  Collect(r);
  std::shared_ptr<Timeline> timeline = FindTimeline(r, fd);
  if (timeline == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto point = std::make_shared<Point>();
  point->timeline = timeline;
  point->value = value;
  if (static_cast<int32_t>(value - timeline->value) <= 0) {
    point->status = 1;
    point->timestamp_ns = NowNs();
  } else {
    r.pending.emplace(timeline->id, point);
  }
  return CreateFence(r, name, {point});
}

extern "C" int sync_wait(int fd, int timeout) {
  if (fd < 0) {
    errno = EINVAL;  // poll() would skip it and wait the whole time-out
    return -1;
  }
  Registry& r = GetRegistry();
  bool watch_timelines;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<Fence> fence = FindFence(r, fd);
    watch_timelines = fence != nullptr && fence->peer >= 0;
  }
  const uint64_t start = NowNs();
  for (;;) {
    int slice = timeout;
    if (timeout >= 0) {
      uint64_t elapsed_ms = (NowNs() - start) / 1000000;
      slice =
          elapsed_ms >= static_cast<uint64_t>(timeout) ? 0 : timeout - static_cast<int>(elapsed_ms);
    }
    const bool last = !watch_timelines || (timeout >= 0 && slice <= kClosedTimelineCheckMs);
    if (watch_timelines)
      slice = slice < 0 ? kClosedTimelineCheckMs : std::min(slice, kClosedTimelineCheckMs);
    pollfd p = {fd, POLLIN, 0};
    int ret = poll(&p, 1, slice);
    if (ret < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (ret > 0) {
      if (p.revents & (POLLERR | POLLNVAL)) {
        errno = EINVAL;
        return -1;
      }
      return 0;
    }
    if (last) {
      errno = ETIME;
      return -1;
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    ProbeTimelines(r, Probe::kAllPending);
  }
}

extern "C" int32_t sync_merge(const char* name, int32_t fd1, int32_t fd2) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  Collect(r);
  std::vector<std::shared_ptr<Point>> points;
  for (int fd : {fd1, fd2}) {
    std::shared_ptr<Fence> fence = FindFence(r, fd);
    if (fence == nullptr) {
      // A fence of another process (or one already forgotten) can only be merged once signalled.
      if (!IsOurFenceName(BoundName(fd)) || !PollsReadable(fd)) {
        errno = EINVAL;
        return -1;
      }
      continue;
    }
    for (const auto& p : fence->points) {
      // One point per timeline: the later one.
      auto same = std::find_if(points.begin(), points.end(),
                               [&](const auto& q) { return q->timeline == p->timeline; });
      if (same == points.end()) {
        points.push_back(p);
      } else if (static_cast<int32_t>(p->value - (*same)->value) > 0) {
        *same = p;
      }
    }
  }
  return CreateFence(r, name, std::move(points));
}

extern "C" struct sync_file_info* sync_file_info(int32_t fd) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  Collect(r);
  std::shared_ptr<Fence> fence = FindFence(r, fd);
  if (fence == nullptr && !IsOurFenceName(BoundName(fd))) {
    errno = EINVAL;
    return nullptr;
  }
  size_t n = fence != nullptr ? fence->points.size() : 0;
  size_t size = sizeof(struct sync_file_info) + n * sizeof(struct sync_fence_info);
  auto* info = static_cast<struct sync_file_info*>(calloc(1, size));
  if (info == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* points = reinterpret_cast<struct sync_fence_info*>(info + 1);
  info->sync_fence_info = reinterpret_cast<uintptr_t>(points);
  info->num_fences = static_cast<uint32_t>(n);
  if (fence == nullptr) {
    // Known only by what poll says (a fence of another process).
    info->status = PollsReadable(fd) ? 1 : 0;
    return info;
  }
  CopyName(info->name, sizeof(info->name), fence->name);
  info->status = fence->Status();
  for (size_t i = 0; i < n; ++i) {
    const Point& p = *fence->points[i];
    CopyName(points[i].obj_name, sizeof(points[i].obj_name), p.timeline->obj_name);
    CopyName(points[i].driver_name, sizeof(points[i].driver_name), kDriverName);
    points[i].status = p.status;
    points[i].timestamp_ns = p.timestamp_ns;
  }
  return info;
}

extern "C" void sync_file_info_free(struct sync_file_info* info) { free(info); }

namespace android::sync_testing {

void SetSwSyncAvailable(bool available) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.available = available;
}

void CollectClosed() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  CollectClosedLocked(r);
}

size_t LiveTimelines() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.timelines.size();
}

size_t PendingFences() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return static_cast<size_t>(std::count_if(r.fences.begin(), r.fences.end(),
                                           [](const auto& f) { return f.second->peer >= 0; }));
}

}  // namespace android::sync_testing
