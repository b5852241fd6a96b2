#define LOG_TAG "kel_sw_sync_layer_processor"

#include "sw_sync_layer_processor.h"

#include <log/log.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "linux-explicit-synchronization-unstable-v1-client-protocol.h"
#include "wayland_window.h"

namespace peloos {
namespace {

// Report keys are unique in the process, so a fence callback can never mistake another
// processor's report for its own.
std::atomic<uint64_t> nextReportKey{0};

}  // namespace

const zwp_linux_buffer_release_v1_listener g_linux_buffer_release_listener = {
    .fenced_release = SwSyncLayerProcessor::BufferReleaseFencedRelease,
    .immediate_release = SwSyncLayerProcessor::BufferReleaseImmediateRelease,
};

static const wl_buffer_listener sw_sync_buffer_listener = {
    .release = SwSyncLayerProcessor::wl_buffer_release,
};

SwSyncLayerProcessor::SwSyncLayerProcessor() { releaseMap.max_load_factor(1.0f); }

SwSyncLayerProcessor::~SwSyncLayerProcessor() {
  leaveLive();
  std::vector<uint64_t> watches;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [key, id] : watches_) watches.push_back(id);
    watches_.clear();
    pending_.clear();
  }
  // Not under the lock: a fence callback that is running takes it.
  if (std::shared_ptr<FenceWatcher> watcher = watcher_.lock()) {
    for (uint64_t id : watches) watcher->Cancel(id);
  }
  std::lock_guard<std::mutex> guard(lock);
  // No request: the objects only go on this side.
  for (auto& [release, target] : releaseMap) WaylandDeleter()(release);
  releaseMap.clear();
}

const wl_buffer_listener* SwSyncLayerProcessor::bufferListener() const {
  return &sw_sync_buffer_listener;
}

void SwSyncLayerProcessor::wl_buffer_release(void* data, wl_buffer* buffer) {
  bufferReleased(data, buffer, LOG_TAG);
}

void SwSyncLayerProcessor::subSurfaceCreated(const WaylandWindow& owner, SubSurface* subSurface) {
  subSurface->timeline = std::make_unique<UniqueTimeline>(owner.GetName().c_str(), owner.taskId, 0);
}

WaylandPtr<zwp_linux_surface_synchronization_v1> SwSyncLayerProcessor::beforeShow(
    hwc_layer_1* layer, const WaylandWindow& owner, SubSurface* subSurface, Buffer* buffer) {
  zwp_linux_explicit_synchronization_v1* explicitSync =
      owner.globals ? owner.globals->explicitSync.get() : nullptr;
  uint32_t point = 0;
  // Without the compositor's release reports nothing would ever signal the fence before the
  // sub-surface goes, so none is handed out.
  if (explicitSync && subSurface->timeline && subSurface->timeline->Get() > 0) {
    const int fence = subSurface->timeline->CreateNextTimelineFence();
    if (fence < 0) ALOGE("Failed to create timeline fence %d", fence);
    layer->releaseFenceFd = fence;
    point = subSurface->timeline->LastIssuedPoint();
    buffer->releasePoint = point;
  }
  if (!explicitSync) return nullptr;
  // Kept until the commit: the release object belongs to it.
  WaylandPtr<zwp_linux_surface_synchronization_v1> surfaceSync(
      zwp_linux_explicit_synchronization_v1_get_synchronization(explicitSync,
                                                                subSurface->surface.get()));
  zwp_linux_buffer_release_v1* release =
      zwp_linux_surface_synchronization_v1_get_release(surfaceSync.get());
  // Listed before the commit that can lead to its report.
  releaseMap[release] = ReleaseTarget{buffer, point};
  zwp_linux_buffer_release_v1_add_listener(release, &g_linux_buffer_release_listener, this);
  return surfaceSync;
}

void SwSyncLayerProcessor::BufferReleaseImmediateRelease(void* data,
                                                         zwp_linux_buffer_release_v1* release) {
  released(data, release, UniqueFence());
}

void SwSyncLayerProcessor::BufferReleaseFencedRelease(void* data,
                                                      zwp_linux_buffer_release_v1* release,
                                                      int fence) {
  released(data, release, UniqueFence(fence));
}

void SwSyncLayerProcessor::released(void* data, zwp_linux_buffer_release_v1* release,
                                    UniqueFence fence) {
  auto* self = static_cast<SwSyncLayerProcessor*>(data);
  // Declared first so that it goes last: it may be the window's last reference.
  std::shared_ptr<WaylandWindow> owner;
  const std::unique_lock<std::mutex> guard = lockIfLive(self);
  if (!guard) return;  // the processor is going and destroys the release object itself
  owner = self->window.lock();

  ReleaseTarget target;
  auto entry = self->releaseMap.find(release);
  if (entry != self->releaseMap.end()) target = entry->second;
  const uint64_t key = ++nextReportKey;
  size_t added = 0;
  if (target.buffer && target.point != 0) {
    for (const std::shared_ptr<SubSurface>& subSurface : self->subSurfaces) {
      const auto& buffers = subSurface->buffers;
      const bool holds = std::any_of(buffers.begin(), buffers.end(),
                                     [&](const auto& b) { return b.get() == target.buffer; });
      if (!holds || !subSurface->timeline || subSurface->timeline->Get() <= 0) continue;
      self->pending_.push_back({subSurface, target.point, !fence, key});
      ++added;
      if (target.buffer->releasePoint == target.point) target.buffer->releasePoint = 0;
    }
  }
  if (added > 0 && fence) {
    // The compositor reads the buffer until its fence signals: Android's fence waits for it.
    std::shared_ptr<FenceWatcher> watcher = owner && owner->globals && owner->globals->platform
                                                ? owner->globals->platform->fenceWatcher
                                                : nullptr;
    uint64_t watch = 0;
    if (watcher) {
      self->watcher_ = watcher;
      watch = watcher->Watch(std::move(fence), [self, key] {
        const std::unique_lock<std::mutex> signalled = lockIfLive(self);
        if (signalled) self->fenceSignalled(key);
      });
    }
    if (watch != 0) {
      self->watches_[key] = watch;
    } else {
      // A fence that cannot be watched cannot be waited for either.
      for (auto it = self->pending_.end() - added; it != self->pending_.end(); ++it) {
        it->signalled = true;
      }
    }
  }
  self->advance();
  // The event ends the release object's life; a fence not handed on closes here.
  if (entry != self->releaseMap.end()) self->releaseMap.erase(entry);
  WaylandDeleter()(release);
}

void SwSyncLayerProcessor::fenceSignalled(uint64_t key) {
  watches_.erase(key);
  for (PendingAdvance& p : pending_) {
    if (p.key == key) p.signalled = true;
  }
  advance();
}

void SwSyncLayerProcessor::advance() {
  // Reports on one sub-surface come in the order of its commits, and a timeline only moves
  // forward: a later point may not pass an earlier one whose fence has not signalled.
  std::set<SubSurface*> blocked;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const std::shared_ptr<SubSurface> subSurface = it->subSurface.lock();
    if (!subSurface || !subSurface->timeline || subSurface->timeline->Get() <= 0) {
      it = pending_.erase(it);  // a dropped sub-surface's timeline signalled everything
      continue;
    }
    if (blocked.count(subSurface.get()) || !it->signalled) {
      blocked.insert(subSurface.get());
      ++it;
      continue;
    }
    subSurface->timeline->IncreaseTimelineToPoint(static_cast<int>(it->point));
    it = pending_.erase(it);
  }
}

}  // namespace peloos
