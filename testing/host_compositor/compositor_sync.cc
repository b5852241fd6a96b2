// Explicit synchronization: a surface's synchronization object, the release objects asked for
// with a commit, and their events once a later commit (or the surface's end) ends that commit's
// use of its buffer. A fenced release hands the client a fence of the software sync stand-in
// that the compositor signals later; until then it still reads the buffer, and it checks that
// the client left the content alone.

#include <sync/sw_sync.h>
#include <sync/sync.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wayland-server-protocol.h>

#include <algorithm>
#include <utility>

#include "compositor_impl.h"
#include "linux-explicit-synchronization-unstable-v1-server-protocol.h"

namespace kel::testing {
namespace {

// FNV-1a over the whole memory of every plane.
std::optional<uint64_t> Digest(const std::vector<Fd>& planes) {
  // Hashes every byte of every plane, reading each descriptor from offset 0 up to its fstat size
  // in 64 KiB chunks with pread, so the descriptor's file position is left alone. A failed fstat,
  // a read error, or a short file that returns 0 before its size is reached gives nullopt instead
  // of a partial hash.
  uint64_t h = 1469598103934665603ULL;
  std::vector<uint8_t> chunk(1 << 16);
  for (const Fd& fd : planes) {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return std::nullopt;
    for (off_t at = 0; at < st.st_size;) {
      const ssize_t n = pread(fd.get(), chunk.data(), chunk.size(), at);
      if (n <= 0) return std::nullopt;
      // Each byte is xor-ed into the hash and then multiplied by the 64-bit FNV prime, so the
      // order of planes and bytes matters.
      for (ssize_t i = 0; i < n; ++i) h = (h ^ chunk[i]) * 1099511628211ULL;
      at += n;
    }
  }
  return h;
}

// CLOCK_MONOTONIC time in nanoseconds, for the release stats. For example, 2 s and 5 ns gives
// 2000000005.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// Returns false after posting a protocol error and true otherwise. The sync object and the surface
// point at each other through target and sync, so ForgetSyncState can cut the link from whichever
// side goes first.
bool HostCompositor::Impl::HandleSyncRequest(const Call& call) {
  Obj* obj = call.obj;
  const std::string& iface = obj->iface;
  const std::string& name = call.name;

  if (iface == "zwp_linux_explicit_synchronization_v1" && name == "get_synchronization") {
    Obj* surface = call.Arg(1);
    // A missing or non-surface argument is reported with the same synchronization_exists error as
    // a second synchronization object.
    if (!surface || !surface->is_surface || surface->sync) {
      PostError(call.res, ZWP_LINUX_EXPLICIT_SYNCHRONIZATION_V1_ERROR_SYNCHRONIZATION_EXISTS,
                "the surface already has a synchronization object");
      return false;
    }
    Obj* sync = ObjOf(call.created[0]);
    sync->target = surface->res;
    surface->sync = sync->res;
  } else if (iface == "zwp_linux_surface_synchronization_v1" && name != "destroy") {
    // target is nulled by ForgetSyncState when the surface goes, so every later request on an
    // orphaned sync object except destroy fails with no_surface.
    Obj* surface = OurObj(obj->target);
    if (!surface) {
      PostError(call.res, ZWP_LINUX_SURFACE_SYNCHRONIZATION_V1_ERROR_NO_SURFACE,
                "the surface was destroyed");
      return false;
    }
    if (name == "get_release") {
      // pending_release holds at most one release per commit; TakeRelease empties it at commit
      // time.
      if (surface->pending_release) {
        PostError(call.res, ZWP_LINUX_SURFACE_SYNCHRONIZATION_V1_ERROR_DUPLICATE_RELEASE,
                  "a release was already asked for in this commit");
        return false;
      }
      ObjOf(call.created[0])->target = surface->res;
      surface->pending_release = call.created[0];
    } else if (name == "set_acquire_fence") {
      // The descriptor must be a sync file. The invalid_fence check runs first, so a non-fence
      // descriptor reports invalid_fence even when a fence was already set.
      struct sync_file_info* info = sync_file_info(call.fds[0].get());
      if (!info) {
        PostError(call.res, ZWP_LINUX_SURFACE_SYNCHRONIZATION_V1_ERROR_INVALID_FENCE,
                  "not a fence");
        return false;
      }
      sync_file_info_free(info);
      if (surface->pending_acquire) {
        PostError(call.res, ZWP_LINUX_SURFACE_SYNCHRONIZATION_V1_ERROR_DUPLICATE_FENCE,
                  "an acquire fence was already set in this commit");
        return false;
      }
      // Drawing here does not wait for the client's rendering.
      surface->pending_acquire = true;
    }
  }
  return true;
}

// Breaks the links between a going object and its partners, so that no later request or commit
// reaches a freed object.
void HostCompositor::Impl::ForgetSyncState(Obj* obj) {
  if (obj->is_surface) {
    // Nulling target makes later requests on the sync object fail with no_surface, and stops the
    // unsent pending release from reaching back to this surface.
    if (Obj* sync = OurObj(obj->sync)) sync->target = nullptr;
    if (Obj* pending = OurObj(obj->pending_release)) pending->target = nullptr;
    obj->pending_release = nullptr;
    // The surface's end ends its buffer's use; a client that is going gets no more events.
    std::vector<wl_resource*> releases = std::move(obj->releases);
    // A moved-from vector is valid but in an unspecified state, so it is cleared explicitly before
    // the surface's list can be used again.
    obj->releases.clear();
    const bool client_alive = ClientAt(obj->client) != nullptr;
    for (wl_resource* release : releases) {
      Obj* r = OurObj(release);
      if (!r) continue;
      // Clearing target before SendRelease destroys the resource keeps that destruction from
      // editing this surface's release list.
      r->target = nullptr;
      if (client_alive) SendRelease(r);
    }
  } else if (obj->iface == "zwp_linux_surface_synchronization_v1") {
    Obj* surface = OurObj(obj->target);
    // The surface's link is cleared only while it still names this object.
    if (surface && surface->sync == obj->res) surface->sync = nullptr;
  } else if (obj->iface == "zwp_linux_buffer_release_v1") {
    if (Obj* surface = OurObj(obj->target)) {
      // A release destroyed before its event is dropped from the surface's sent list or from its
      // pending slot, so no event is sent to a freed resource.
      std::erase(surface->releases, obj->res);
      if (surface->pending_release == obj->res) surface->pending_release = nullptr;
    }
  }
}

// Ends the previous commit's use of its buffer: every live release taken at that commit gets its
// event. The list is moved to a local first, so changes to surface->releases while resources are
// destroyed do not disturb the loop.
void HostCompositor::Impl::EndReleases(Obj* surface) {
  std::vector<wl_resource*> releases = std::move(surface->releases);
  surface->releases.clear();
  for (wl_resource* release : releases) {
    if (Obj* r = OurObj(release)) SendRelease(r);
  }
}

// Runs at commit: it resets the per-commit acquire flag and takes the release asked for in this
// commit, if any. It returns false only after posting no_buffer or unsupported_buffer. Errors go
// to the surface's sync object while one exists, and otherwise to the release itself.
bool HostCompositor::Impl::TakeRelease(Obj* surface) {
  surface->pending_acquire = false;
  wl_resource* release = std::exchange(surface->pending_release, nullptr);
  Obj* r = OurObj(release);
  if (!r) return true;
  wl_resource* error_on = surface->sync ? surface->sync : release;
  Obj* buffer = OurObj(surface->buffer);
  if (!buffer) {
    PostError(error_on, ZWP_LINUX_SURFACE_SYNCHRONIZATION_V1_ERROR_NO_BUFFER, "no buffer attached");
    return false;
  }
  if (buffer->kind != BufferInfo::Kind::kDmabuf) {
    PostError(error_on, ZWP_LINUX_SURFACE_SYNCHRONIZATION_V1_ERROR_UNSUPPORTED_BUFFER,
              "the buffer does not support explicit synchronization");
    return false;
  }
  if (explicit_release_ == ExplicitRelease::kFenced) {
    // In fenced mode the release keeps duplicates of the plane descriptors and a hash taken now,
    // so that SignalFences can check, when the fence finally signals, that the client left the
    // content alone.
    for (const Fd& plane : buffer->plane_fds) r->release_planes.emplace_back(dup(plane.get()));
    r->committed_digest = Digest(r->release_planes);
  }
  surface->releases.push_back(release);
  return true;
}

// Sends the release event and destroys the release resource. In fenced mode each release gets a
// timeline of its own and a fence at point 1, so a single increment of that timeline signals
// exactly this fence. If the timeline or the fence cannot be made, the release falls through to
// immediate.
void HostCompositor::Impl::SendRelease(Obj* release) {
  wl_resource* res = release->res;
  release->target = nullptr;
  if (explicit_release_ == ExplicitRelease::kFenced) {
    PendingFence pending;
    pending.timeline = Fd(sw_sync_timeline_create());
    const int fence = pending.timeline.get() >= 0
                          ? sw_sync_fence_create(pending.timeline.get(), "kel-host-compositor", 1)
                          : -1;
    if (fence >= 0) {
      const int64_t sent = NowNs();
      // The planes and the hash are moved out before wl_resource_destroy, because the destroy
      // frees release.
      pending.planes = std::move(release->release_planes);
      pending.committed_digest = release->committed_digest;
      zwp_linux_buffer_release_v1_send_fenced_release(res, fence);
      close(fence);              // the event carried a duplicate
      wl_resource_destroy(res);  // frees release
      // With no delay set, the fence is held and only SignalReleaseFences signals it; due is then
      // never consulted.
      pending.held = !release_fence_delay_.has_value();
      pending.due = std::chrono::steady_clock::now() +
                    release_fence_delay_.value_or(std::chrono::milliseconds(0));
      {
        // mu_ guards the stats because GetReleaseStats reads them from other threads without going
        // through Run.
        std::lock_guard<std::mutex> lock(mu_);
        ++release_stats_.fenced;
        ++release_stats_.pending_fences;
        release_stats_.last_release_ns = sent;
      }
      pending_fences_.push_back(std::move(pending));
      if (release_fence_delay_ && release_fence_delay_->count() == 0) {
        // A zero delay signals at once every fence that is due, this one included: its due time is
        // already past by the time SignalFences takes now.
        SignalFences(SIZE_MAX, true);
      } else {
        ArmFenceTimer();
      }
      return;
    }
    // Without a timeline (no sync driver) the release can only be immediate.
  }
  const int64_t sent = NowNs();
  zwp_linux_buffer_release_v1_send_immediate_release(res);
  wl_resource_destroy(res);
  std::lock_guard<std::mutex> lock(mu_);
  ++release_stats_.immediate;
  release_stats_.last_release_ns = sent;
}

// Walks pending fences oldest first, stopping after count signals. For example, with three
// pending, count 2 and due_only false, the first two are signalled, the third stays, and
// pending_fences drops by 2. With due_only, held fences and fences not yet due are skipped.
size_t HostCompositor::Impl::SignalFences(size_t count, bool due_only) {
  const auto now = std::chrono::steady_clock::now();
  size_t signalled = 0;
  uint64_t written = 0;
  int64_t last_signal = 0;
  for (auto it = pending_fences_.begin(); it != pending_fences_.end() && signalled < count;) {
    if (due_only && (it->held || it->due > now)) {
      ++it;
      continue;
    }
    // The last read of the buffer: it must still hold what was committed.
    if (it->committed_digest && Digest(it->planes) != it->committed_digest) ++written;
    last_signal = NowNs();
    sw_sync_timeline_inc(it->timeline.get(), 1);
    // Erasing the entry drops its timeline and plane descriptors together with it.
    it = pending_fences_.erase(it);
    ++signalled;
  }
  std::lock_guard<std::mutex> lock(mu_);
  release_stats_.fences_signalled += signalled;
  release_stats_.pending_fences -= signalled;
  release_stats_.written_while_held += written;
  if (last_signal) release_stats_.last_signal_ns = last_signal;
  return signalled;
}

// Points the timer at the earliest due time among fences that are not held. A value of 0 disarms
// the timer.
void HostCompositor::Impl::ArmFenceTimer() {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const PendingFence& f : pending_fences_) {
    if (!f.held && (!next || f.due < *next)) next = f.due;
  }
  if (!next) {
    wl_event_source_timer_update(fence_timer_, 0);
    return;
  }
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
  // The wait is rounded up to whole milliseconds and raised to at least 1 ms, since 0 would disarm
  // the timer. For example, 2.3 ms gives 3, and a due time already past gives 1.
  wl_event_source_timer_update(fence_timer_, std::max<int>(1, static_cast<int>(wait.count())));
}

// Timer callback on the loop thread: it signals what is due, then re-arms the timer for the next
// fence, if any.
int HostCompositor::Impl::OnFenceTimer(void* data) {
  auto* self = static_cast<Impl*>(data);
  self->SignalFences(SIZE_MAX, true);
  self->ArmFenceTimer();
  return 0;
}

void HostCompositor::SetExplicitRelease(ExplicitRelease mode,
                                        std::optional<std::chrono::milliseconds> fence_delay) {
  // The change runs on the loop thread, so it never races with a commit; fences already pending
  // keep their held flag and due time.
  Run([&] {
    impl_->explicit_release_ = mode;
    impl_->release_fence_delay_ = fence_delay;
  });
}

size_t HostCompositor::SignalReleaseFences(size_t count) {
  size_t signalled = 0;
  Run([&] {
    // Passing due_only false signals held and not-yet-due fences too. Re-arming afterwards is
    // needed because the earliest timed fence may be gone.
    signalled = impl_->SignalFences(count, false);
    impl_->ArmFenceTimer();
  });
  return signalled;
}

HostCompositor::ReleaseStats HostCompositor::GetReleaseStats() const {
  // Reads only under the lock, without Run, so it answers even while the loop thread is busy.
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->release_stats_;
}

}  // namespace kel::testing
