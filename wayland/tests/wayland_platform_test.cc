/*
 * Tests WaylandPlatform against an in-process HostCompositor: which globals it binds and at which
 * versions, the requests it sends, how the first output is shared with the shells and the vsync
 * feedback, how a rebound global releases the old object, and how display and activation events
 * reach the window manager and observers. Each test builds a compositor and then a platform with
 * Start, and drives both through Sync round trips. TearDown destroys the platform before the
 * compositor, so the platform always disconnects from a live peer. The last test repeats
 * construction and destruction to show that no file descriptors or threads leak.
 */
#include "wayland_platform.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <log/log_testing.h>
#include <stdlib.h>
#include <vendor/kel/display/1.0/IKelDisplay.h>
#include <vendor/kel/input/1.0/IKelInputManager.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host_compositor.h"
#include "kel_input_manager.h"
#include "platform_sync.h"

namespace peloos {
namespace {

using android::sp;
using android::log_testing::LogCapture;
using kel::testing::CountOpenFds;
using kel::testing::GlobalSpec;
using kel::testing::HostCompositor;
using kel::testing::HostCompositorOptions;
using kel::testing::Request;
using kel::testing::WireArg;

// Log tag and priority passed to every LogCapture lookup in this file; some checks pass the
// literal 3 instead.
constexpr const char* kTag = "wayland.kel";
constexpr int kInfo = 4;

// Threads of this process: a platform leaves none behind.
int CountThreads() {
  // Counts the entries under /proc/self/task, which include the directory's own entries, so only
  // before-and-after differences are meaningful.
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

class WaylandPlatformTest : public ::testing::Test {
 protected:
  // The platform goes first while its compositor still answers, and WAYLAND_SOCKET is cleared so
  // the next Start or a platform built without a compositor does not inherit this test's socket.
  void TearDown() override {
    platform.reset();
    compositor.reset();
    unsetenv("WAYLAND_SOCKET");
  }

  // A compositor with these options and a platform connected to it.
  void Start(HostCompositorOptions options = {}) {
    // The compositor must exist and export its client socket before the platform is built, because
    // IsConnected is checked right after construction.
    compositor = std::make_unique<HostCompositor>(options);
    ASSERT_GE(compositor->ExportClientSocket(), 0);
    platform = std::make_unique<WaylandPlatform>();
    ASSERT_TRUE(platform->IsConnected());
  }

  // A round trip through the platform (platform_sync.h).
  void Sync() { ASSERT_TRUE(kel::testing::SyncPlatform(*platform, *compositor, log, markers_)); }

  // Shared by every Sync call of one test, so each round trip can use a marker distinct from the
  // earlier ones.
  uint32_t markers_ = 0;

  // Each bind request carries the global's name, the interface string, the version and the new
  // object id, in args 0 to 3.
  std::vector<Request> Binds() const { return compositor->Requests("wl_registry", "bind"); }

  LogCapture log;
  std::unique_ptr<HostCompositor> compositor;
  std::unique_ptr<WaylandPlatform> platform;
};

TEST_F(WaylandPlatformTest, BindsTheTableAtItsVersionsAndSendsNothingElse) {
  Start();
  Sync();
  // The first Sync sees the binds; the seat's capabilities event arrives only after that, and the
  // get_pointer, get_keyboard and get_touch requests follow a second round trip.
  Sync();  // the seat's devices answer its capabilities
  // The compositor advertises every global at its highest version; the platform's versions
  // do not depend on that, except the seat's cap.
  const std::map<std::string, uint32_t> expected = {
      {"wl_compositor", 3},
      {"zwp_linux_dmabuf_v1", 2},
      {"wl_subcompositor", 1},
      {"wl_output", 1},
      {"zcr_vsync_feedback_v1", 1},
      {"surface_augmenter", 3},
      {"wp_viewporter", 1},
      {"wp_presentation", 1},
      {"wl_seat", 4},
      {"zwp_linux_explicit_synchronization_v1", 1},
      {"zaura_shell", 34},
      {"wl_shell", 1},
      {"zcr_gaming_input_v2", 2},
      {"zcr_remote_shell_v1", 33},
      {"zcr_remote_shell_v2", 3},
      {"zwp_text_input_manager_v1", 1},
  };
  std::map<std::string, uint32_t> bound;
  // Keyed by interface, so a second bind of the same interface would overwrite the first rather
  // than show up as an extra entry.
  for (const Request& r : Binds()) bound[*r.args[1].str] = r.args[2].Uint();
  EXPECT_EQ(bound, expected);  // wl_shm is advertised but not bound

  // A multiset, so a repeated request such as the five syncs must appear exactly as many times as
  // expected.
  std::multiset<std::string> others;
  for (const Request& r : compositor->Requests()) {
    if (!r.Is("wl_registry", "bind")) others.insert(r.interface + "." + r.name);
  }
  const std::multiset<std::string> expected_others = {
      "wl_display.get_registry",
      "wl_display.sync",  // the platform's round trip
      "wl_display.sync",  // this test's two, two syncs each
      "wl_display.sync",
      "wl_display.sync",
      "wl_display.sync",
      "zcr_vsync_feedback_v1.get_vsync_timing",
      "zaura_shell.get_aura_output",
      "zcr_remote_shell_v2.get_remote_output",
      "wl_seat.get_pointer",
      "wl_seat.get_keyboard",
      "wl_seat.get_touch",
  };
  EXPECT_EQ(others, expected_others);
  EXPECT_TRUE(compositor->ProtocolErrors().empty());

  // Registry lines for every advertised global, the threads, readiness.
  EXPECT_TRUE(log.Contains(kTag, kInfo, "[registry] global 1\t version=5\t 'wl_compositor'"));
  // Readiness requires that the display was announced, which HostCompositor does by default.
  EXPECT_TRUE(log.Contains(kTag, 3, "WaylandPlatform inited."));
  EXPECT_TRUE(platform->IsReady());
}

TEST_F(WaylandPlatformTest, CapsTheSeatVersionAtFour) {
  // Each pass builds a fresh compositor that advertises only the seat, so the bound version is
  // min(advertised, 4): 7 gives 4, 4 gives 4, 2 gives 2 and 1 gives 1.
  for (uint32_t advertised : {7u, 4u, 2u, 1u}) {
    HostCompositorOptions options;
    options.globals = {{"wl_seat", advertised}};
    Start(options);
    Sync();
    EXPECT_EQ(compositor->BoundVersion("wl_seat"), std::min(advertised, 4u)) << advertised;
    // Dropping the platform here means the next Start replaces the compositor while no client is
    // attached to it.
    platform.reset();
  }
}

TEST_F(WaylandPlatformTest, KeepsTheFirstOutputAndGivesItToTheShells) {
  HostCompositorOptions options;
  options.globals = {
      {"wl_output", 0}, {"wl_output", 0}, {"zaura_shell", 0}, {"zcr_remote_shell_v2", 0}};
  Start(options);
  Sync();
  auto outputs = compositor->Requests("wl_registry", "bind");
  // Two outputs and two shells are advertised, but only three binds arrive, so the second output
  // is never bound.
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].args[0].Uint(), compositor->GlobalName("wl_output", 0));
  // args[3] of the bind is the client-side id of the new wl_output object.
  const uint32_t output = outputs[0].args[3].Id();
  auto aura = compositor->Requests("zaura_shell", "get_aura_output");
  auto remote = compositor->Requests("zcr_remote_shell_v2", "get_remote_output");
  ASSERT_EQ(aura.size(), 1u);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(aura[0].args[1].Id(), output);
  EXPECT_EQ(remote[0].args[1].Id(), output);
  // The platform's stored output proxy has the same wire id as the first output it bound.
  EXPECT_EQ(
      wl_proxy_get_id(reinterpret_cast<wl_proxy*>(WaylandPlatform::GetGlobals()->output.get())),
      output);
}

// Here the shells are bound before any output exists, so their get_*_output requests must wait
// until the output arrives later in the registry.
TEST_F(WaylandPlatformTest, ShellsAdvertisedBeforeAnyOutputGetTheirOutputsOnceOneIsBound) {
  HostCompositorOptions options;
  options.insets = {1, 2, 3, 4};
  options.globals = {{"zaura_shell", 0}, {"zcr_remote_shell_v2", 0}, {"wl_output", 0}};
  Start(options);
  Sync();
  // The insets event is a reply to get_remote_output, so it lands only on the round trip after
  // that request.
  Sync();  // the insets answer the remote output request
  const uint32_t output = compositor->BoundObject("wl_output");
  auto aura = compositor->Requests("zaura_shell", "get_aura_output");
  auto remote = compositor->Requests("zcr_remote_shell_v2", "get_remote_output");
  ASSERT_EQ(aura.size(), 1u);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(aura[0].args[1].Id(), output);
  EXPECT_EQ(remote[0].args[1].Id(), output);
  // The remote output's insets reach the display information.
  EXPECT_TRUE(log.Contains(kTag, 3, "[output_v2] insets inset=(1,2,3,4)"));
  auto info = WaylandPlatform::GetGlobals()->GetDisplayInfo();
  ASSERT_TRUE(info);
  // The insets reach GetDisplayInfo in the same order the compositor sent them.
  EXPECT_EQ(info->insets, (std::array<int32_t, 4>{1, 2, 3, 4}));
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
}

TEST_F(WaylandPlatformTest, VsyncFeedbackBeforeAnyOutputStillYieldsATimingObject) {
  HostCompositorOptions options;
  options.globals = {{"zcr_vsync_feedback_v1", 0}, {"wl_output", 0}, {"zcr_remote_shell_v2", 0}};
  Start(options);
  Sync();
  auto timing = compositor->Requests("zcr_vsync_feedback_v1", "get_vsync_timing");
  ASSERT_EQ(timing.size(), 1u);
  // The timing object is requested with a null output, because the feedback global came before any
  // output.
  EXPECT_EQ(timing[0].args[1].Id(), 0u);  // no output
  EXPECT_NE(WaylandPlatform::GetGlobals()->vsyncTiming, nullptr);
  EXPECT_TRUE(platform->IsReady());
}

// Removing a bound global produces a log line and nothing else: the stored seat proxy is left as
// it was.
TEST_F(WaylandPlatformTest, GlobalRemovalOnlyLogs) {
  Start();
  const uint32_t seat = compositor->GlobalName("wl_seat");
  wl_seat* bound = WaylandPlatform::GetGlobals()->seat.get();
  ASSERT_NE(bound, nullptr);
  ASSERT_TRUE(compositor->RemoveGlobal(seat));
  // No Sync is used here, because the removal event is waited for in the log instead.
  ASSERT_TRUE(log.WaitFor(kTag, "[registry] global remove name=" + std::to_string(seat)));
  EXPECT_EQ(WaylandPlatform::GetGlobals()->seat.get(), bound);
}

TEST_F(WaylandPlatformTest, UnknownInterfacesOnlyLog) {
  Start();
  Sync();
  const size_t binds = Binds().size();
  // wl_data_device_manager is outside the platform's table, so the new global is only logged.
  const uint32_t name = compositor->AddGlobal("wl_data_device_manager", 3);
  ASSERT_TRUE(log.WaitFor(kTag, "[registry] global " + std::to_string(name) +
                                    "\t version=3\t 'wl_data_device_manager'"));
  // This round trip ensures that any bind the platform might have sent would already be recorded
  // before the count is compared.
  Sync();
  EXPECT_EQ(Binds().size(), binds);
}

// For each interface a second global is advertised; the platform binds it and must let go of the
// object it held before. The released list is compared in order, so the remote output has to be
// destroyed before its shell, and the vsync feedback before its timing object.
TEST_F(WaylandPlatformTest, AReboundGlobalReleasesTheObjectItReplaces) {
  struct Case {
    const char* interface;
    // Requests the old objects get, as interface.request
    std::vector<std::string> released;
  };
  const std::vector<Case> cases = {
      // The remote output made for the old shell goes with it.
      {"zcr_remote_shell_v2", {"zcr_remote_output_v2.destroy", "zcr_remote_shell_v2.destroy"}},
      {"zcr_vsync_feedback_v1", {"zcr_vsync_feedback_v1.destroy", "zcr_vsync_timing_v1.destroy"}},
      {"zcr_gaming_input_v2", {"zcr_gaming_input_v2.destroy"}},
      {"surface_augmenter", {"surface_augmenter.destroy"}},
      {"wp_viewporter", {"wp_viewporter.destroy"}},
      {"zwp_linux_dmabuf_v1", {"zwp_linux_dmabuf_v1.destroy"}},
      {"wl_compositor", {}},  // no destroy request: the proxy alone goes
      {"zaura_shell", {}},
  };
  Start();
  Sync();
  std::map<std::string, uint32_t> old_ids;
  // The ids are taken once before the loop; each case rebinds only its own interface, so the other
  // entries stay valid.
  for (const Case& c : cases) old_ids[c.interface] = compositor->BoundObject(c.interface);
  for (const Case& c : cases) {
    // Flushes the previous case's traffic before ClearRequests, so none of it leaks into this
    // case's list.
    Sync();
    const uint32_t old_id = old_ids[c.interface];
    compositor->ClearRequests();
    const uint32_t name = compositor->AddGlobal(c.interface);
    ASSERT_TRUE(compositor->WaitFor(
        [&](const Request& r) { return r.Is("wl_registry", "bind") && r.args[0].Uint() == name; }));
    for (const std::string& expected : c.released) {
      ASSERT_TRUE(compositor->WaitFor([&](const Request& r) {
        return r.interface + "." + r.name == expected;
      })) << expected;
    }
    // Catches any destroy request that arrives after the expected ones, so extra releases would
    // make the comparison fail.
    Sync();
    std::vector<std::string> released;
    for (const Request& r : compositor->Requests()) {
      if (r.name == "destroy") {
        released.push_back(r.interface + "." + r.name);
        if (r.interface == c.interface) {
          // The destroy aimed at the rebound interface must target the old object, not the newly
          // bound one.
          EXPECT_EQ(r.object_id, old_id);
        }
      }
    }
    EXPECT_EQ(released, c.released) << c.interface;
    EXPECT_NE(compositor->BoundObject(c.interface), old_id) << c.interface;
  }
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
}

TEST_F(WaylandPlatformTest, TheDisplayThreadEndsWhenTheCompositorGoesAway) {
  Start();
  ASSERT_TRUE(platform->IsDispatching());
  // Destroying the compositor hangs up the connection, and that alone ends the platform's display
  // thread.
  compositor.reset();
  ASSERT_TRUE(log.WaitFor(kTag, "wl display thread exited."));
  EXPECT_EQ(log.Count(kTag, kInfo, "wl display thread exited."), 1u);
  EXPECT_FALSE(platform->IsDispatching());
  // The exit line is still counted once, so destruction does not run the display thread's exit
  // path a second time.
  platform.reset();  // still an orderly destruction
  EXPECT_EQ(log.Count(kTag, kInfo, "wl display thread exited."), 1u);
}

// Without a compositor the constructor still succeeds: it logs one connection error, leaves the
// scale factor at 1.0, and starts and stops the Android display and input threads all the same.
TEST_F(WaylandPlatformTest, AMissingCompositorLeavesAPlatformThatIsNotReady) {
  // No WAYLAND_SOCKET, and nothing listens on the platform's socket path here.
  unsetenv("WAYLAND_SOCKET");
  platform = std::make_unique<WaylandPlatform>();
  EXPECT_FALSE(platform->IsConnected());
  EXPECT_FALSE(platform->IsReady());
  EXPECT_FALSE(platform->IsDispatching());
  EXPECT_EQ(log.CountContaining(kTag,
                                "cannot connect to the compositor at "
                                "/var/run/chrome/wayland-0"),
            1u);
  EXPECT_EQ(WaylandPlatform::GetScaleFactor(), 1.0f);
  ASSERT_TRUE(log.WaitFor(kTag, "android input thread is ready."));
  platform.reset();
  EXPECT_EQ(log.Count(kTag, kInfo, "android display thread exited."), 1u);
  EXPECT_EQ(log.Count(kTag, kInfo, "android input thread exited."), 1u);
}

// With announce_display off, the platform is not ready and keeps a scale of 1.0 until a
// display_info event arrives on the remote shell.
TEST_F(WaylandPlatformTest, ScaleFactorIsNeutralUntilTheDisplayIsDescribed) {
  HostCompositorOptions options;
  options.announce_display = false;
  Start(options);
  Sync();
  EXPECT_EQ(WaylandPlatform::GetScaleFactor(), 1.0f);
  EXPECT_FALSE(platform->IsReady());
  // Arguments are display id hi 0 and lo 1, a 2560 by 1600 size, a fixed-point scale of 2.0,
  // is_internal 1 and an empty array; the scale factor then becomes 2.0.
  ASSERT_TRUE(compositor->SendEvent(
      compositor->BoundObject("zcr_remote_shell_v2"), "display_info",
      {WireArg::Uint(0), WireArg::Uint(1), WireArg::Int(2560), WireArg::Int(1600),
       WireArg::Fixed(2.0), WireArg::Int(1), WireArg::Array({})}));
  Sync();
  EXPECT_TRUE(log.Contains(kTag, 3,
                           "[shell_v2] display_info display_id_hi=0 display_id_lo=1 "
                           "width=2560 height=1600 scale=2.000000 is_internal=1"));
  EXPECT_EQ(WaylandPlatform::GetScaleFactor(), 2.0f);
  EXPECT_TRUE(platform->IsReady());
}

TEST_F(WaylandPlatformTest, LogsTheAdvertisedDmabufFormats) {
  HostCompositorOptions options;
  options.dmabuf_formats = {0x34325258 /* XR24 */, 0x56595559 /* YUYV */};
  Start(options);
  // The second format's line is waited for, so by the time it appears both format events have been
  // logged.
  ASSERT_TRUE(log.WaitFor(kTag, "DRM_FORMAT_YUYV"));
  EXPECT_TRUE(log.Contains(kTag, 3, "[linux_dmabuf] [\u2713] DRM_FORMAT_XRGB8888"));
  EXPECT_TRUE(log.Contains(kTag, 3, "[linux_dmabuf] [\u2715] DRM_FORMAT_YUYV"));
  // Modifier events come only above the bound version 2; the handler is exercised directly.
  WaylandPlatform::linux_dmabuf_modifier(nullptr, nullptr, 0x34325258, 1, 2);
  EXPECT_TRUE(log.Contains(
      kTag, 3, "[linux_dmabuf] modifier format=DRM_FORMAT_XRGB8888 modifier_hi=1 modifier_lo=2"));
}

TEST_F(WaylandPlatformTest, ServiceThreadsRegisterAndLeaveOnDestruction) {
  Start();
  ASSERT_TRUE(log.WaitFor(kTag, "android display thread is ready."));
  ASSERT_TRUE(log.WaitFor(kTag, "android input thread is ready."));
  // Both HIDL services register under the name "default" once their threads report ready.
  EXPECT_NE(vendor::kel::display::V1_0::IKelDisplay::tryGetService("default"), nullptr);
  auto input = vendor::kel::input::V1_0::IKelInputManager::tryGetService("default");
  ASSERT_NE(input, nullptr);
  // The registered input service is the very object that the platform hands out through
  // GetAndroidInput.
  EXPECT_EQ(input.get(), WaylandPlatform::GetAndroidInput());
  ASSERT_TRUE(log.WaitFor(kTag, "void peloos::WaylandPlatform::InitWaylandDisplayThread()"));
  EXPECT_TRUE(log.Contains(kTag, 3, "void peloos::WaylandPlatform::InitAndroidDisplayThread()"));
  EXPECT_TRUE(log.Contains(kTag, 3, "void peloos::WaylandPlatform::InitAndroidInputThread()"));
  platform.reset();
  for (const char* line : {"wl display thread exited.", "android display thread exited.",
                           "android input thread exited."}) {
    EXPECT_EQ(log.Count(kTag, kInfo, line), 1u) << line;
  }
  // After destruction the compositor sees the client disconnect.
  EXPECT_TRUE(compositor->WaitForDisconnect(0));
}

// What the platform's destruction releases before it disconnects. (The compositor drops what
// arrives with the hang-up, so the release is watched on a live connection.)
TEST_F(WaylandPlatformTest, ReleasingTheGlobalsSendsEveryDestroyRequest) {
  // Release is called on a live connection, and only requests after mark are counted, so the
  // binding traffic is excluded.
  Start();
  Sync();
  const uint64_t mark = compositor->LastSequence();
  WaylandPlatform::GetGlobals()->Release();
  Sync();
  std::multiset<std::string> destroyed;
  for (const Request& r : compositor->RequestsAfter(mark)) {
    if (r.name == "destroy") destroyed.insert(r.interface);
  }
  const std::multiset<std::string> expected = {
      "zcr_remote_output_v2", "zcr_remote_shell_v2",
      "zcr_remote_shell_v1",  "zcr_gaming_input_v2",
      "zcr_vsync_timing_v1",  "zcr_vsync_feedback_v1",
      "surface_augmenter",    "wp_viewporter",
      "wp_presentation",      "zwp_linux_explicit_synchronization_v1",
      "wl_subcompositor",     "zwp_linux_dmabuf_v1"};
  // Globals with no destroy request, such as wl_compositor, wl_output, wl_seat and zaura_shell,
  // must not appear in this set.
  EXPECT_EQ(destroyed, expected);
}

// Stands in for Android's window manager. It records display and activation reports under mu,
// because the platform calls it from its own threads while the test reads the lists.
class FakeWindowManager : public vendor::kel::display::V1_0::IWindowManager {
 public:
  using TaskInfo = vendor::kel::display::V1_0::TaskInfo;
  using Rect = vendor::kel::display::V1_0::Rect;
  android::hardware::Return<void> onTaskBoundsChanged(const TaskInfo&, const Rect&) override {
    return android::hardware::Void();
  }
  android::hardware::Return<bool> removeTask(const TaskInfo&) override { return true; }
  android::hardware::Return<void> onTaskActivated(const TaskInfo&) override {
    return android::hardware::Void();
  }
  android::hardware::Return<void> onActivationChanged(const TaskInfo& gained,
                                                      const TaskInfo& lost) override {
    std::lock_guard<std::mutex> lock(mu);
    activations.push_back({gained.taskId, lost.taskId});
    return android::hardware::Void();
  }
  android::hardware::Return<void> onDisplayInfoChanged(
      int32_t width, int32_t height, float scale,
      const android::hardware::hidl_array<int32_t, 4>& insets) override {
    std::lock_guard<std::mutex> lock(mu);
    // The scale is stored multiplied by 100 and cast to an integer, so 1.5 is recorded as 150.
    displays.push_back({width, height, static_cast<int32_t>(scale * 100), insets[0], insets[1],
                        insets[2], insets[3]});
    return android::hardware::Void();
  }
  std::mutex mu;
  std::vector<std::vector<int32_t>> displays;
  std::vector<std::pair<int32_t, int32_t>> activations;
};

// Records each ShellActivated call as a (gained, lost) surface pair.
class RecordingObserver : public WaylandPlatform::Observer {
 public:
  void ShellActivated(wl_surface* gained, wl_surface* lost) override {
    calls.push_back({gained, lost});
  }
  std::vector<std::pair<wl_surface*, wl_surface*>> calls;
};

TEST_F(WaylandPlatformTest, ReportsTheInternalDisplayAndActivationToTheWindowManager) {
  HostCompositorOptions options;
  options.announce_display = false;
  Start(options);
  Sync();
  const uint32_t shell = compositor->BoundObject("zcr_remote_shell_v2");
  // args[0] of get_remote_output is the new remote output object, which is the target of the
  // insets events below.
  const uint32_t output =
      compositor->Requests("zcr_remote_shell_v2", "get_remote_output")[0].args[0].Id();
  auto display_info = [&](int32_t w, int32_t h, double scale, int32_t internal) {
    ASSERT_TRUE(
        compositor->SendEvent(shell, "display_info",
                              {WireArg::Uint(0), WireArg::Uint(1), WireArg::Int(w), WireArg::Int(h),
                               WireArg::Fixed(scale), WireArg::Int(internal), WireArg::Array({})}));
  };
  auto insets = [&](int32_t a, int32_t b, int32_t c, int32_t d) {
    ASSERT_TRUE(compositor->SendEvent(
        output, "insets", {WireArg::Int(a), WireArg::Int(b), WireArg::Int(c), WireArg::Int(d)}));
  };

  // Without a window manager: the warning, and insets before the display are dropped.
  insets(9, 9, 9, 9);
  display_info(800, 600, 1.0, 1);
  Sync();
  // The warning appears once, for the single display_info; the insets sent earlier produce no
  // report.
  EXPECT_EQ(log.CountContaining(kTag, "send display info to android failed: display_info="), 1u);

  sp<FakeWindowManager> manager = new FakeWindowManager();
  WaylandPlatform::GetGlobals()->windowManager = manager;
  // Sends the stored display, 800 by 600 at scale 1.0 with zero insets, as the first report.
  platform->SendDisplayInfoToAndroid();
  display_info(640, 480, 2.0, 0);  // another display: logged only
  display_info(1024, 768, 1.5, 1);
  insets(0, 32, 0, 48);
  Sync();
  {
    std::lock_guard<std::mutex> lock(manager->mu);
    // The third entry keeps the display from the second and adds the insets, so an insets event
    // re-reports the whole display.
    EXPECT_EQ(manager->displays, (std::vector<std::vector<int32_t>>{
                                     {800, 600, 100, 0, 0, 0, 0},
                                     {1024, 768, 150, 0, 0, 0, 0},
                                     {1024, 768, 150, 0, 32, 0, 48},
                                 }));
  }

  // Activation reaches the observers, then Android; surfaces of no window are task -1.
  RecordingObserver observer;
  {
    // observers is guarded by observersLock because the display thread walks it when it delivers
    // activations.
    std::lock_guard<std::mutex> lock(platform->observersLock);
    platform->observers.push_back(&observer);
  }
  ASSERT_TRUE(compositor->SendEvent(compositor->BoundObject("zaura_shell"), "activated",
                                    {WireArg::Object(0), WireArg::Object(0)}));
  Sync();
  {
    std::lock_guard<std::mutex> lock(platform->observersLock);
    // The observer is removed before it goes out of scope, so the platform never keeps a dangling
    // pointer.
    platform->observers.clear();
  }
  ASSERT_EQ(observer.calls.size(), 1u);
  EXPECT_EQ(observer.calls[0].first, nullptr);
  std::lock_guard<std::mutex> lock(manager->mu);
  EXPECT_EQ(manager->activations, (std::vector<std::pair<int32_t, int32_t>>{{-1, -1}}));
}

TEST_F(WaylandPlatformTest, ConstructAndDestroyManyTimes) {
  const int fds_before = CountOpenFds();
  const int threads_before = CountThreads();
  // Two hundred cycles, each tearing down the platform before the compositor, make even a single
  // leaked fd or thread per cycle show up in the counts.
  for (int i = 0; i < 200; ++i) {
    Start();
    platform.reset();
    compositor.reset();
  }
  EXPECT_EQ(CountOpenFds(), fds_before);
  EXPECT_EQ(CountThreads(), threads_before);
}

}  // namespace
}  // namespace peloos
