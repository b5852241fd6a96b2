// What the compositor says about the display and the desktop: the internal display's record and
// its reports to Android, the scale factors, the texts of layout modes and focus states,
// activation without a window manager, and how the connection's end is reported.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display_fixture.h"

namespace peloos {
namespace {

using android::sp;
using kel::testing::HostCompositorOptions;
using kel::testing::WireArg;
using Strings = std::vector<std::string>;

// The tag and the Android log priorities the tests match against: 3 is DEBUG and 6 is ERROR.
constexpr const char* kTag = "wayland.kel";
constexpr int kDebug = 3;
constexpr int kError = 6;

class DisplayInfoTest : public DisplayFixture {
 protected:
  // A platform on a compositor that does not describe its display by itself.
  void StartUndescribed() {
    // SetUp has already started a platform whose compositor describes its display, so that one is
    // torn down before starting one without the announcement.
    TearDown();
    HostCompositorOptions options;
    options.announce_display = false;
    Start(options);
  }
  bool ShellEvent(const std::string& event, const std::vector<WireArg>& args) {
    return compositor->SendEvent(compositor->BoundObject("zcr_remote_shell_v2"), event, args);
  }
};

// A description with is_internal 0 is logged but leaves no display record, keeps the platform not
// ready, and sends the window manager no report.
TEST_F(DisplayInfoTest, AnotherDisplayIsOnlyLogged) {
  StartUndescribed();
  RegisterWindowManager();
  ASSERT_TRUE(DescribeDisplay(640, 480, 2.0, 0));
  Sync();
  EXPECT_FALSE(WaylandPlatform::GetGlobals()->GetDisplayInfo());
  EXPECT_FALSE(platform->IsReady());
  EXPECT_TRUE(windowManager->Reports().empty());
  EXPECT_TRUE(log.Contains(kTag, kDebug,
                           "[shell_v2] display_info display_id_hi=0 display_id_lo=1 width=640 "
                           "height=480 scale=2.000000 is_internal=0"));
}

// Insets that arrive before any description are logged but kept nowhere, so the report after the
// first description carries all-zero insets.
TEST_F(DisplayInfoTest, InsetsBeforeTheFirstDescriptionAreDropped) {
  StartUndescribed();
  RegisterWindowManager();
  ASSERT_TRUE(Insets(9, 8, 7, 6));
  Sync();
  EXPECT_TRUE(log.Contains(kTag, kDebug, "[output_v2] insets inset=(9,8,7,6)"));
  EXPECT_FALSE(WaylandPlatform::GetGlobals()->GetDisplayInfo());
  ASSERT_TRUE(DescribeDisplay(800, 600, 1.0));
  Sync();
  EXPECT_EQ(windowManager->Reports(), (Strings{"onDisplayInfoChanged(800, 600, 1, [0,0,0,0])"}));
}

// The default compositor announces 1920 by 1080 at scale 1, and registration reports it. The
// insets and the new description each report again. The record is updated in place, so the pointer
// taken earlier stays the same.
TEST_F(DisplayInfoTest, ASecondDescriptionUpdatesTheRecordAndKeepsTheInsets) {
  RegisterWindowManager();
  const DisplayInfo* record = WaylandPlatform::GetGlobals()->displayInfo.get();
  ASSERT_TRUE(Insets(0, 32, 0, 48));
  ASSERT_TRUE(DescribeDisplay(1024, 768, 1.5));
  Sync();
  EXPECT_EQ(windowManager->Reports(), (Strings{
                                          "onDisplayInfoChanged(1920, 1080, 1, [0,0,0,0])",
                                          "onDisplayInfoChanged(1920, 1080, 1, [0,32,0,48])",
                                          "onDisplayInfoChanged(1024, 768, 1.5, [0,32,0,48])",
                                      }));
  EXPECT_EQ(WaylandPlatform::GetGlobals()->displayInfo.get(), record);  // the same record
  EXPECT_EQ(WaylandPlatform::GetScaleFactor(), 1.5f);
}

// bits is the scale in 8.24 fixed point, so 3 << 23 is 1.5 times 2^24, and bits >> 24 gives 1.
// That integer is what is logged and kept as defaultScaleFactor, while the report and
// GetScaleFactor take the display_info scale.
TEST_F(DisplayInfoTest, ScaleFactors) {
  struct Case {
    double fixed;  // the display's scale, a fixed-point number on the wire
    int32_t bits;  // the default device scale factor, 8.24 fixed point on the wire
    std::string report;
    std::string line;
  };
  const std::vector<Case> cases = {
      {2.0, 2 << 24, "onDisplayInfoChanged(100, 100, 2, [0,0,0,0])",
       "[shell_v2] default_device_scale_factor 2"},
      {1.5, 3 << 23, "onDisplayInfoChanged(100, 100, 1.5, [0,0,0,0])",
       "[shell_v2] default_device_scale_factor 1"},  // the integer part only
      {1.25, 5 << 22, "onDisplayInfoChanged(100, 100, 1.25, [0,0,0,0])",
       "[shell_v2] default_device_scale_factor 1"},
      {3.0, 3 << 24, "onDisplayInfoChanged(100, 100, 3, [0,0,0,0])",
       "[shell_v2] default_device_scale_factor 3"},
  };
  RegisterWindowManager();
  for (const Case& c : cases) {
    // Clearing the reports and the log makes each case see only its own events.
    windowManager->Clear();
    log.Clear();
    ASSERT_TRUE(ShellEvent("default_device_scale_factor", {WireArg::Int(c.bits)}));
    ASSERT_TRUE(DescribeDisplay(100, 100, c.fixed));
    Sync();
    EXPECT_EQ(windowManager->Reports(), (Strings{c.report}));
    EXPECT_EQ(WaylandPlatform::GetScaleFactor(), static_cast<float>(c.fixed));
    EXPECT_TRUE(log.Contains(kTag, kDebug, c.line)) << c.line;
    EXPECT_EQ(WaylandPlatform::GetGlobals()->defaultScaleFactor, c.bits >> 24);
  }
}

TEST_F(DisplayInfoTest, TextsOfLayoutModesAndFocusStates) {
  struct Case {
    const char* event;
    uint32_t value;
    std::string line;
  };
  // Values without a name, 0 and the one past the last, are logged as UNKNOWN.
  const std::vector<Case> cases = {
      {"layout_mode", 1, "[shell_v2] layout_mode mode=WINDOWED(multiple windows)"},
      {"layout_mode", 2, "[shell_v2] layout_mode mode=TABLET"},
      {"layout_mode", 0, "[shell_v2] layout_mode mode=UNKNOWN"},
      {"layout_mode", 3, "[shell_v2] layout_mode mode=UNKNOWN"},
      {"desktop_focus_state_changed", 1,
       "[shell_v2] desktop_focus_state_changed focus_state=NO_FOCUS"},
      {"desktop_focus_state_changed", 2,
       "[shell_v2] desktop_focus_state_changed focus_state=CLIENT_FOCUSED"},
      {"desktop_focus_state_changed", 3,
       "[shell_v2] desktop_focus_state_changed focus_state=OTHER_CLIENT_FOCUSED"},
      {"desktop_focus_state_changed", 0,
       "[shell_v2] desktop_focus_state_changed focus_state=UNKNOWN"},
      {"desktop_focus_state_changed", 4,
       "[shell_v2] desktop_focus_state_changed focus_state=UNKNOWN"},
  };
  for (const Case& c : cases) {
    log.Clear();
    ASSERT_TRUE(ShellEvent(c.event, {WireArg::Uint(c.value)}));
    Sync();
    // Count rather than Contains, because each event must be logged exactly once.
    EXPECT_EQ(log.Count(kTag, kDebug, c.line), 1u) << c.line;
  }
}

TEST_F(DisplayInfoTest, TheRemoteOutputsOtherEventsAreLogged) {
  // The remote output's object id is the first argument of the client's first get_remote_output
  // request.
  const uint32_t output =
      compositor->Requests("zcr_remote_shell_v2", "get_remote_output")[0].args[0].Id();
  ASSERT_TRUE(compositor->SendEvent(output, "display_id", {WireArg::Uint(3), WireArg::Uint(4)}));
  ASSERT_TRUE(compositor->SendEvent(output, "identification_data", {WireArg::Array({1, 2})}));
  ASSERT_TRUE(
      compositor->SendEvent(output, "stable_insets",
                            {WireArg::Int(1), WireArg::Int(2), WireArg::Int(3), WireArg::Int(4)}));
  ASSERT_TRUE(compositor->SendEvent(output, "systemui_behavior", {WireArg::Int(2)}));
  Sync();
  for (const char* line :
       {"[output_v2] display_id display_id_hi=3 display_id_lo=4", "[output_v2] identification_data",
        "[output_v2] stable_insets inset=(1,2,3,4)",
        "[output_v2] systemui_behavior systemui_behavior=2"}) {
    EXPECT_TRUE(log.Contains(kTag, kDebug, line)) << line;
  }
}

// Records the gained and lost surfaces of each ShellActivated call.
class RecordingObserver : public WaylandPlatform::Observer {
 public:
  void ShellActivated(wl_surface* gained, wl_surface* lost) override {
    calls.push_back({gained, lost});
  }
  std::vector<std::pair<wl_surface*, wl_surface*>> calls;
};

// With no window manager registered, activation still reaches the platform's observers with the
// window's surface gained and none lost. The report to Android fails with a single error log.
TEST_F(DisplayInfoTest, ActivationWithoutAWindowManagerStillReachesTheWindows) {
  Batch({{.id = 1, .name = "One"}});
  RecordingObserver observer;
  {
    // The observer list is changed under observersLock, and the observer is removed again before
    // it goes out of scope.
    std::lock_guard<std::mutex> lock(platform->observersLock);
    platform->observers.push_back(&observer);
  }
  ASSERT_TRUE(compositor->ActivateWindows(AppId(1), ""));
  Sync();
  {
    std::lock_guard<std::mutex> lock(platform->observersLock);
    platform->observers.remove(&observer);
  }
  ASSERT_EQ(observer.calls.size(), 1u);
  EXPECT_EQ(observer.calls[0].first, Window(1)->surface.get());
  EXPECT_EQ(observer.calls[0].second, nullptr);
  EXPECT_EQ(log.Count(kTag, kError,
                      "Fail to send shell_activated to android, kel window manager is null"),
            1u);
  // The aura shell logs the activation once, with a pointer value the test cannot predict, hence
  // the prefix match.
  EXPECT_EQ(log.CountContaining(kTag, "[zaura_shell] activated gained_active=0x"), 1u);
}

// The compositor posts a protocol error and hangs up. The display thread logs what the error was
// named, also when its next write finds the connection closed before it read the error.
TEST_F(DisplayInfoTest, TheCompositorsProtocolErrorIsLoggedWhenItHangsUp) {
  // Runs once idle and once with a request queued. Each round starts a fresh platform and log,
  // because the previous round's compositor hung up.
  for (const bool unsent_request : {false, true}) {
    SCOPED_TRACE(unsent_request ? "with a request unsent" : "idle");
    TearDown();
    log.Clear();
    Start();
    RegisterWindowManager();
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, go_on = false;
    wl_callback* unsent = nullptr;
    if (unsent_request) {
      // The display thread waits inside a report while the request is queued and the compositor
      // hangs up; then its flush finds the connection closed.
      windowManager->SetOnReport([&](const std::string& report) {
        // The rfind at position 0 is a prefix test, so only the report of the 640-wide description
        // holds the display thread, and the report at registration passes.
        if (report.rfind("onDisplayInfoChanged(640", 0) != 0) return;
        std::unique_lock<std::mutex> lock(mu);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go_on; });
      });
      ASSERT_TRUE(DescribeDisplay(640, 480, 1.0));
      std::unique_lock<std::mutex> lock(mu);
      // While the display thread is held inside the report, wl_display_sync queues a request that
      // cannot be flushed until the report returns.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return held; }));
      unsent = wl_display_sync(platform->display.get());
    }
    const uint32_t shell = compositor->BoundObject("zcr_remote_shell_v2");
    // The error is posted and the client disconnected before the held thread is released, so its
    // next flush meets a closed connection.
    ASSERT_TRUE(compositor->PostError(shell, 1, "the surface already has a role"));
    compositor->DisconnectClients();
    ASSERT_TRUE(compositor->WaitForDisconnect(0));
    {
      std::lock_guard<std::mutex> lock(mu);
      go_on = true;
      cv.notify_all();
    }
    // The thread's exit line shows it has handled the hang-up, so the error line is checked only
    // after it.
    ASSERT_TRUE(log.WaitFor(kTag, "wl display thread exited."));
    EXPECT_TRUE(log.Contains(kTag, kError,
                             "wl display protocol error: interface=zcr_remote_shell_v2 object=" +
                                 std::to_string(shell) + " code=1"));
    // The hook captures this round's locals, so it is cleared before they go out of scope, and the
    // callback still has to be destroyed on the client side.
    windowManager->SetOnReport(nullptr);
    if (unsent) wl_callback_destroy(unsent);
  }
}

// The window manager is replaced on a service thread while the display thread reports through
// it (ThreadSanitizer sees an unguarded one).
TEST_F(DisplayInfoTest, TheWindowManagerMayChangeWhileItIsUsed) {
  sp<RecordingWindowManager> first = new RecordingWindowManager();
  sp<RecordingWindowManager> second = new RecordingWindowManager();
  std::thread changer([&] {
    // Odd i sets first and even i sets second, while the main thread sends 300 descriptions that
    // report through whichever manager is current.
    for (int i = 0; i < 300; ++i) display->setWindowManager(i % 2 ? first : second);
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(DescribeDisplay(1000 + i, 700, 1.0));
  changer.join();
  Sync();
  // Setting a window manager also reports the display, as registration does in the tests above, so
  // together the two recorders hold more than the 300 description reports.
  EXPECT_GT(first->Reports().size() + second->Reports().size(), 300u);
}

}  // namespace
}  // namespace peloos
