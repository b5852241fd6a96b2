#pragma once

// The layer processor that gives Android a release fence for every overlay buffer it shows.
// Each sub-surface gets a software sync timeline; the layer's release fence waits for the
// timeline's next point, and the compositor's report on the buffer's release (explicit
// synchronization) advances the timeline to that point. A fenced report means the compositor
// still reads the buffer until its fence signals, so the advance waits for that fence, watched
// from the Wayland display thread's wait; an immediate report advances at once.

#include <hardware/hwcomposer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "fence_watcher.h"
#include "layer_processor.h"

struct zwp_linux_buffer_release_v1;
struct zwp_linux_buffer_release_v1_listener;

namespace peloos {

class SwSyncLayerProcessor : public LayerProcessor {
 public:
  SwSyncLayerProcessor();
  // Ends the fence watches, destroys the release objects still waiting for a report, then the
  // sub-surfaces, whose timelines signal every fence handed out.
  ~SwSyncLayerProcessor() override;

  // zwp_linux_buffer_release_v1 listener; data: the processor.
  static void BufferReleaseImmediateRelease(void* data, zwp_linux_buffer_release_v1* release);
  static void BufferReleaseFencedRelease(void* data, zwp_linux_buffer_release_v1* release,
                                         int fence);
  // wl_buffer listener; data: the processor.
  static void wl_buffer_release(void* data, wl_buffer* buffer);

  // What a release object reports on: the buffer (looked up in the sub-surfaces before it is
  // used) and the timeline point of the commit it was asked for with, 0 for none. The point is
  // kept per commit: a buffer the compositor handed back with wl_buffer.release may be shown
  // again, with a new point, before the report of its earlier commit arrives.
  struct ReleaseTarget {
    Buffer* buffer = nullptr;
    uint32_t point = 0;
  };
  // Release objects waiting for their report. The map owns the release objects.
  std::unordered_map<zwp_linux_buffer_release_v1*, ReleaseTarget> releaseMap;

 protected:
  const wl_buffer_listener* bufferListener() const override;
  // Gives each new sub-surface its timeline.
  void subSurfaceCreated(const WaylandWindow& owner, SubSurface* subSurface) override;
  // Hands out the layer's release fence and asks for the compositor's release report.
  WaylandPtr<zwp_linux_surface_synchronization_v1> beforeShow(hwc_layer_1* layer,
                                                              const WaylandWindow& owner,
                                                              SubSurface* subSurface,
                                                              Buffer* buffer) override;

 private:
  // A reported release whose timeline advance may have to wait: for the compositor's fence,
  // or for an earlier report on the same sub-surface that still waits for its own.
  struct PendingAdvance {
    std::weak_ptr<SubSurface> subSurface;
    uint32_t point = 0;
    bool signalled = false;
    uint64_t key = 0;  // names the report for its fence's callback
  };

  // The common part of both reports; fence is the compositor's, empty for an immediate one.
  static void released(void* data, zwp_linux_buffer_release_v1* release, UniqueFence fence);
  // Under the lock: the compositor's fence of this report has signalled.
  void fenceSignalled(uint64_t key);
  // Under the lock: advances every timeline as far as its reports in order allow.
  void advance();

  std::vector<PendingAdvance> pending_;
  // The fences watched for this processor: report key to watch id.
  std::map<uint64_t, uint64_t> watches_;
  std::weak_ptr<FenceWatcher> watcher_;
};

extern const zwp_linux_buffer_release_v1_listener g_linux_buffer_release_listener;

}  // namespace peloos
