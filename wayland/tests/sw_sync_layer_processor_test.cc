/*
 * Tests the layer processor that the "debug.kel.hwc.sw_sync" property selects, which hands Android
 * a release fence from a software sync timeline for each layer and signals it only after the host
 * compositor has released the buffer. Each test drives one window's processor a frame at a time
 * through Show, which calls process and then processDone and keeps the layer's release fence. Sync
 * then lets the compositor handle the requests before the test checks three things: the
 * compositor's release statistics, the processor's waiting release objects and the platform's
 * fence watcher. The fixture sets the property for every test, and Restart brings the fixture back
 * up with compositor options that hold release fences until the test signals them.
 */
#include "sw_sync_layer_processor.h"

#include <cutils/properties_testing.h>
#include <gtest/gtest.h>
#include <sync/sync.h>
#include <sync/sync_testing.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "expected_pictures.h"
#include "layer_fixture.h"

namespace peloos {
namespace {

using android::properties_testing::ScopedProperty;
using kel::testing::ExplicitRelease;
using kel::testing::GraphicBuffer;
using kel::testing::HostCompositorOptions;
using kel::testing::Image;
using kel::testing::Rgba;

// Log tag of the processor, checked to confirm that no timeline fence failed to be created.
constexpr const char* kSwSyncTag = "kel_sw_sync_layer_processor";
// The crop covers the whole 16x16 picture while the frame is a 32x32 rectangle at (10, 10), so a
// viewport source and a viewport destination are both set.
constexpr hwc_rect_t kCrop = {0, 0, 16, 16};
constexpr hwc_rect_t kFrame = {10, 10, 42, 42};

// A release fence handed to Android, closed at the end of the test.
struct Fence {
  // -1 means no fence is held, and the destructor closes only descriptors that are not negative.
  int fd = -1;
  ~Fence() {
    if (fd >= 0) close(fd);
  }
  // A timeout of 0 polls without waiting; a timeout and an error both read as not signalled, so a
  // Fence that holds -1 is never signalled.
  bool Signalled(int timeout_ms = 0) const { return sync_wait(fd, timeout_ms) == 0; }
};

class SwSyncLayerProcessorTest : public LayerFixture {
 protected:
  // Fenced releases whose fences the test signals.
  static HostCompositorOptions HeldFences() {
    // Starts from the small display with fenced releases; with no delay set, the compositor's
    // release fences stay held until the test calls SignalReleaseFences.
    HostCompositorOptions options = SmallDisplay();
    options.explicit_release = ExplicitRelease::kFenced;
    options.release_fence_delay.reset();
    return options;
  }
  void Restart(const HostCompositorOptions& options) {
    // The running fixture is torn down before Start, so the new options take effect for windows
    // made afterwards.
    LayerFixture::TearDown();
    Start(options);
  }
  // One frame of one overlay layer; the layer's release fence goes to fence.
  void Show(const std::shared_ptr<WaylandWindow>& window, const GraphicBuffer& buffer,
            Fence* fence = nullptr) {
    hwc_layer_1_t layer = Overlay(buffer, kCrop, kFrame);
    // process fills the layer's releaseFenceFd, and that value is read only after processDone has
    // finished the frame.
    window->layerProcessor->process(&layer);
    window->layerProcessor->processDone();
    // The caller then owns the fence; when no Fence is given, the descriptor is closed here so
    // none is left open.
    if (fence) {
      fence->fd = layer.releaseFenceFd;
    } else if (layer.releaseFenceFd >= 0) {
      close(layer.releaseFenceFd);
    }
  }
  // Yields null when the property chose another processor type, which the property test compares
  // against.
  static SwSyncLayerProcessor* SwSync(const std::shared_ptr<WaylandWindow>& window) {
    return dynamic_cast<SwSyncLayerProcessor*>(window->layerProcessor.get());
  }
  static size_t Releases(const std::shared_ptr<WaylandWindow>& window) {
    // releaseMap is read under the processor's lock; its size is the number of release objects
    // still waiting for the compositor's report.
    std::lock_guard<std::mutex> guard(SwSync(window)->lock);
    return SwSync(window)->releaseMap.size();
  }

  // Set for the fixture's whole lifetime, so windows that tests make get the sw_sync processor
  // unless a test clears the property first.
  ScopedProperty swSync{"debug.kel.hwc.sw_sync", "true"};
  // Two distinct buffers, so that showing one after the other makes the compositor report the
  // earlier one released.
  std::unique_ptr<GraphicBuffer> red = Picture(1, Image(16, 16, kel::testing::kRed));
  std::unique_ptr<GraphicBuffer> blue = Picture(2, Image(16, 16, kel::testing::kBlue));
};

TEST_F(SwSyncLayerProcessorTest, ThePropertyChoosesTheProcessor) {
  struct Case {
    std::optional<std::string> value;
    bool swSync;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"false", false}, {"0", false}, {"true", true}, {"1", true}};
  // Each case gets a fresh task id and name, so its window is separate from the windows of earlier
  // cases.
  int task = 1;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.value.value_or("(unset)"));
    android::properties_testing::ClearProperty("debug.kel.hwc.sw_sync");
    if (test.value) android::properties_testing::SetProperty("debug.kel.hwc.sw_sync", *test.value);
    auto window = MakeWindow(task, "app" + std::to_string(task), {0, 0, 100, 100});
    ++task;
    // CountSent counts only the requests sent after this mark, that is, this case's frame.
    const uint64_t mark = Mark();
    hwc_layer_1_t layer = Overlay(*red, kCrop, kFrame);
    window->layerProcessor->process(&layer);
    window->layerProcessor->processDone();
    Sync();
    EXPECT_EQ(SwSync(window) != nullptr, test.swSync);
    EXPECT_EQ(layer.releaseFenceFd >= 0, test.swSync);
    EXPECT_EQ(CountSent(mark, "zwp_linux_surface_synchronization_v1", "get_release"),
              test.swSync ? 1u : 0u);
    // Only the sw_sync processor hands back a fence, and that fence is closed here.
    if (layer.releaseFenceFd >= 0) close(layer.releaseFenceFd);
  }
}

TEST_F(SwSyncLayerProcessorTest, AFencedReportSignalsAndroidsFenceOnlyAfterTheCompositors) {
  Restart(HeldFences());
  auto window = MakeWindow(3, "app", {0, 0, 100, 100});
  ASSERT_NE(SwSync(window), nullptr);

  uint64_t mark = Mark();
  Fence first;
  Show(window, *red, &first);
  Sync();
  ASSERT_GT(first.fd, 0);
  // The release object is asked for with the buffer's commit; the synchronization object goes
  // after it.
  const std::vector<std::string> sent = SentNames(mark);
  const std::vector<std::string> expected = {
      "wl_compositor.create_surface",
      "wl_subcompositor.get_subsurface",
      "wp_viewporter.get_viewport",
      "wp_viewport.set_source",
      "wp_viewport.set_destination",
      "zwp_linux_dmabuf_v1.create_params",
      "zwp_linux_buffer_params_v1.add",
      "zwp_linux_buffer_params_v1.create_immed",
      "zwp_linux_buffer_params_v1.destroy",
      "zwp_linux_explicit_synchronization_v1.get_synchronization",
      "zwp_linux_surface_synchronization_v1.get_release",
      "wl_subsurface.set_position",
      "wl_subsurface.set_desync",
      "wl_surface.set_buffer_transform",
      "wl_surface.attach",
      "wl_surface.damage",
      "wl_surface.commit",
      "zwp_linux_surface_synchronization_v1.destroy",
      "wl_surface.commit"};
  EXPECT_EQ(sent, expected);
  // The timeline's name starts with the window's name and task id, "app.3.".
  EXPECT_TRUE(log.CountContaining("kel_sync_timeline", "create a timeline app.3.") > 0);
  // Nothing has released red yet, so Android's fence is still pending.
  EXPECT_FALSE(first.Signalled());

  // The compositor reports red released with a fence it holds: red is still being read.
  Fence second;
  Show(window, *blue, &second);
  Sync();
  EXPECT_EQ(compositor->GetReleaseStats().fenced, 1u);
  EXPECT_EQ(Releases(window), 1u) << "red's release object is gone, blue's waits";
  // Waits 50 ms to show that the fence stays pending while the compositor still holds its own.
  EXPECT_FALSE(first.Signalled(50)) << "Android's fence signalled before the compositor's";
  // The platform watches the compositor's fence for red and advances the timeline when that fence
  // signals.
  EXPECT_EQ(platform->fenceWatcher->Watched(), 1u);

  // Once the compositor's fence signals, the display thread advances the timeline.
  EXPECT_EQ(compositor->SignalReleaseFences(), 1u);
  EXPECT_TRUE(first.Signalled(5000));
  // Blue is still on screen, so its fence has not been reported yet.
  EXPECT_FALSE(second.Signalled());
  EXPECT_EQ(compositor->GetReleaseStats().written_while_held, 0u);

  // An immediate report signals at once.
  compositor->SetExplicitRelease(ExplicitRelease::kImmediate, std::nullopt);
  Show(window, *red);
  Sync();
  // Showing red again releases blue at once, so Android's fence for blue signals with no watch
  // left behind.
  EXPECT_TRUE(second.Signalled());
  EXPECT_EQ(platform->fenceWatcher->Watched(), 0u);
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
}

TEST_F(SwSyncLayerProcessorTest, AnImmediateReportWaitsBehindAnEarlierFencedOne) {
  Restart(HeldFences());
  auto window = MakeWindow(4, "app", {0, 0, 100, 100});
  Fence first, second;
  Show(window, *red, &first);
  Show(window, *blue, &second);  // red: fenced, held
  Sync();
  compositor->SetExplicitRelease(ExplicitRelease::kImmediate, std::nullopt);
  // Android's fences sit at increasing timeline points, so advancing to blue's point would also
  // signal red's fence, which the compositor still holds.
  Show(window, *red);  // blue: immediate, but its point is past red's
  Sync();
  EXPECT_FALSE(first.Signalled(50));
  EXPECT_FALSE(second.Signalled()) << "the timeline passed a point still held by the compositor";
  // Once red's fence signals, the timeline can move past both points in order.
  compositor->SignalReleaseFences();
  EXPECT_TRUE(first.Signalled(5000));
  EXPECT_TRUE(second.Signalled(5000));
}

TEST_F(SwSyncLayerProcessorTest, AFailedTimelineShowsTheLayerWithoutAFence) {
  auto window = MakeWindow(5, "app", {0, 0, 100, 100});
  hwc_layer_1_t layer = Overlay(*red, kCrop, kFrame);
  {
    // Only inside this scope does creating the timeline fail.
    android::sync_testing::ScopedSwSyncUnavailable no_driver;
    window->layerProcessor->process(&layer);
    window->layerProcessor->processDone();
  }
  Sync();
  EXPECT_EQ(layer.releaseFenceFd, -1);
  EXPECT_TRUE(log.CountContaining("kel_sync_timeline", "Failed to create a timeline.") > 0);
  const kel::testing::Scene scene = compositor->GetScene();
  const kel::testing::SurfaceInfo* parent =
      scene.Surface(wl_proxy_get_id(reinterpret_cast<wl_proxy*>(window->surface.get())));
  ASSERT_NE(parent, nullptr);
  ASSERT_EQ(parent->children.size(), 1u);
  EXPECT_NE(scene.Surface(parent->children[0])->buffer, 0u) << "the layer shows";

  // The sub-surface keeps its failed timeline; the report of a commit without a point (0)
  // advances nothing and still ends its release object.
  Show(window, *blue);
  Show(window, *red);
  Sync();
  // Blue's frame releases the first red and red's frame releases blue, which makes two immediate
  // reports.
  EXPECT_EQ(compositor->GetReleaseStats().immediate, 2u);
  // Only the last red frame still waits for its report.
  EXPECT_EQ(Releases(window), 1u);
  EXPECT_FALSE(log.CountContaining("kel_sync_timeline", "Failed to increment sync timeline") > 0);
  EXPECT_FALSE(log.CountContaining(kSwSyncTag, "Failed to create timeline fence") > 0);
}

TEST_F(SwSyncLayerProcessorTest, DestroyingTheProcessorSignalsEveryFenceHandedOut) {
  Restart(HeldFences());
  auto window = MakeWindow(6, "app", {0, 0, 100, 100});
  Fence first, second;
  Show(window, *red, &first);
  Show(window, *blue, &second);
  Sync();
  ASSERT_EQ(platform->fenceWatcher->Watched(), 1u);  // red's fence, held
  ASSERT_EQ(Releases(window), 1u);                   // blue, unreported
  // The weak pointer shows whether the processor is destroyed once every reference to the window
  // is gone.
  std::weak_ptr<ILayerProcessor> processor = window->layerProcessor;
  // The fixture's own list holds a reference too and has to be cleared.
  windows.clear();
  window.reset();
  Sync();
  EXPECT_TRUE(processor.expired());
  EXPECT_TRUE(first.Signalled(5000));
  EXPECT_TRUE(second.Signalled(5000));
  // The watch on red's held fence ends with the processor rather than staying registered.
  EXPECT_EQ(platform->fenceWatcher->Watched(), 0u) << "the fence watch outlived its processor";
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
  // The compositor's fences may signal after the processor went: red's, and blue's, whose
  // commit ended with its surface.
  EXPECT_EQ(compositor->SignalReleaseFences(), 2u);
  // Lets the compositor finish with the signalled fences before teardown.
  Sync();
}

// Android cycles three buffers, drawing into one only once sync_wait on its release fence has
// returned; the compositor reads each buffer until its own fence signals 2 ms after the report
// and checks that nobody drew into it meanwhile.
TEST_F(SwSyncLayerProcessorTest, AThousandFramesNeverReuseABufferBeforeItsFence) {
  HostCompositorOptions options = SmallDisplay();
  options.explicit_release = ExplicitRelease::kFenced;
  // The compositor's fences signal 2 ms after each report, so Android's fences also signal without
  // help from the test.
  options.release_fence_delay = std::chrono::milliseconds(2);
  Restart(options);
  auto window = MakeWindow(7, "app", {0, 0, 100, 100});
  std::array<std::unique_ptr<GraphicBuffer>, 3> ring = {
      Picture(11, Image(16, 16)), Picture(12, Image(16, 16)), Picture(13, Image(16, 16))};
  std::array<Fence, 3> fences;
  const int frames = 1000;
  for (int frame = 0; frame < frames; ++frame) {
    // Frames take the three buffers in turn: 0, 1, 2, 0 and so on.
    const size_t b = frame % ring.size();
    // During the first pass over the ring no fence is held yet.
    if (fences[b].fd >= 0) {
      // Waits, as Android would, before drawing into a buffer that was shown earlier; any longer
      // wait fails the frame.
      ASSERT_EQ(sync_wait(fences[b].fd, 5000), 0) << "frame " << frame;
      close(fences[b].fd);
      fences[b].fd = -1;
    }
    // Alpha 0xff with the frame number in the low bits, for example frame 5 gives 0xff000005, so
    // every frame writes a different value.
    const uint32_t pixel = 0xff000000u | static_cast<uint32_t>(frame);
    // Draws straight into plane 0 of the buffer, which is the write the compositor looks for while
    // it holds the buffer.
    ASSERT_EQ(pwrite(ring[b]->fd(), &pixel, sizeof(pixel), ring[b]->offset(0)),
              static_cast<ssize_t>(sizeof(pixel)));
    Show(window, *ring[b], &fences[b]);
    ASSERT_GT(fences[b].fd, 0) << "frame " << frame;
  }
  Sync();
  const auto stats = compositor->GetReleaseStats();
  // The last frame's buffer is never replaced, so only 999 of the 1000 frames are released.
  EXPECT_EQ(stats.fenced, static_cast<uint64_t>(frames - 1));
  EXPECT_EQ(stats.written_while_held, 0u);
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
}

}  // namespace
}  // namespace peloos
