// Host windows on the reference compositor: what a window asks for when it is made, how it
// echoes the compositor's events and what it reports to Android, its state and size changes,
// its destruction, and the platform's window operations.

#include "wayland_window.h"

#include <cutils/properties_testing.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display_fixture.h"
#include "layer_processor.h"
#include "sw_sync_layer_processor.h"

namespace peloos {
namespace {

using kel::testing::HostCompositorOptions;
using kel::testing::WireArg;
using Strings = std::vector<std::string>;

// Log tag and priorities used by this file's log checks.
constexpr const char* kTag = "wayland.kel";
constexpr int kDebug = 3;
constexpr int kError = 6;

// DisplayFixture provides the compositor, platform, log and fake window manager, along with the
// Batch, Mark, Wire, Window and ToWindow helpers used below.
class WaylandWindowTest : public DisplayFixture {};

// Every request a new window sends is compared as one ordered list, so reordering any step of
// window creation fails this test.
TEST_F(WaylandWindowTest, InitAsksForTheWindowInOrder) {
  RegisterWindowManager();
  const uint64_t mark = Mark();
  // The bounds are left, top, right and bottom: (100, 50, 900, 650) is sent as x 100, y 50, width
  // 800 and height 600.
  Batch({{.id = 12,
          .name = "Gallery",
          .bounds = {100, 50, 900, 650},
          .resizeable = true,
          .state = 1,
          .title = "Photos"}});
  EXPECT_EQ(Wire(mark),
            (Strings{
                "wl_compositor.create_surface(new)",
                "wl_surface.set_buffer_transform(0)",
                "zcr_remote_shell_v2.get_remote_surface(new, wl_surface, 1)",
                "zcr_remote_surface_v2.set_title(\"Photos\")",
                "zcr_remote_surface_v2.set_frame(1)",
                "zcr_remote_surface_v2.set_frame_buttons(144, 144)",
                "zcr_remote_surface_v2.set_orientation(2)",
                "zaura_shell.get_aura_surface(new, wl_surface)",
                "zaura_surface.set_frame(0)",
                "zcr_remote_surface_v2.set_app_id(\"ostrel.kel.12\")",
                "zcr_remote_surface_v2.set_bounds_in_output(wl_output, 100, 50, 800, 600)",
                "zcr_remote_surface_v2.set_max_size(1920, 1080)",
                "wl_surface.commit()",
                // The first window makes the input devices: the gamepad's gaming seat.
                "zcr_gaming_input_v2.get_gaming_seat(new, wl_seat)",
            }));
  // The window is looked up by task id after the batch.
  std::shared_ptr<WaylandWindow> window = Window(12);
  ASSERT_NE(window, nullptr);
  // The surface maps back to its window, and a null surface maps to null.
  EXPECT_EQ(WaylandWindow::GetWindowFromSurface(window->surface.get()), window.get());
  EXPECT_EQ(WaylandWindow::GetWindowFromSurface(nullptr), nullptr);
  // The window is at its bounds in the compositor.
  for (const auto& s : compositor->GetScene().surfaces) {
    if (s.app_id == AppId(12)) {
      EXPECT_EQ(s.bounds, (std::array<int32_t, 4>{100, 50, 800, 600}));
    }
  }
  EXPECT_TRUE(log.Contains(kTag, kDebug,
                           "WaylandPlatform::CreateWindow x=100 y=50 w=800 h=600 "
                           "sw_sync_enabled=0"));
  EXPECT_TRUE(log.Contains(kTag, kDebug,
                           "[Gallery.12] WaylandWindow frame=(100,50,900,650) "
                           "rect=(100,50,900,650) resizeable=1 state=1"));
  // With the window manager registered first, the only report is the display information; creating
  // a window reports nothing.
  EXPECT_TRUE(windowManager->Reports().size() == 1);  // the display information only
}

// Each case: a window of task 3 named "Task" at (100, 100, 500, 400), then the events; the
// requests the window sends in answer and the reports Android receives.
TEST_F(WaylandWindowTest, EchoesTheCompositorsEventsAndReportsThem) {
  struct Event {
    std::string name;
    std::vector<WireArg> args;
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    Strings wire;
    Strings reports;
  };
  const std::string kBounds = "zcr_remote_surface_v2.set_bounds_in_output(wl_output, ";
  const std::string kCommit = "wl_surface.commit()";
  // Drag directions use the values that are logged in a later test, for example 1 for LEFT, 3 for
  // TOP and 5 for RIGHT.
  auto drag_started = [](uint32_t d) { return Event{"drag_started", {WireArg::Uint(d)}}; };
  // A finished resize puts the dragged edge at x, and canceled set to 1 makes the window ignore
  // the event.
  auto drag_finished = [](int32_t x, int32_t y, int32_t canceled) {
    return Event{"drag_finished", {WireArg::Int(x), WireArg::Int(y), WireArg::Int(canceled)}};
  };
  // Reason values include 1 for a drag move, 2 for a drag resize, 3 and 4 for snaps, 5 for a move
  // and 8 for a float.
  auto bounds = [](int32_t x, int32_t y, int32_t w, int32_t h, uint32_t reason) {
    return Event{"bounds_changed", Bounds(x, y, w, h, reason)};
  };
  auto state = [](uint32_t s) { return Event{"state_type_changed", {WireArg::Uint(s)}}; };
  // Worked example for the right-resize case: direction 5 is RIGHT; each bounds event is echoed
  // and committed; drag_finished at x 640 makes the width 640 - 100 = 540, and Android is told
  // [100,100,640,400]. A left drag finishing at 60 gives a width of 500 - 60 = 440. Bounds equal
  // to the current ones produce only a commit and no report.
  const std::vector<Case> cases = {
      {"the same bounds only commit", {bounds(100, 100, 400, 300, 5)}, {kCommit}, {}},
      {"a move",
       {bounds(200, 150, 400, 300, 5)},
       {kBounds + "200, 150, 400, 300)", kCommit},
       {"onTaskBoundsChanged(3:Task, [200,150,600,450])"}},
      {"a drag move",
       {bounds(300, 200, 400, 300, 1)},
       {kBounds + "300, 200, 400, 300)", kCommit},
       {"onTaskBoundsChanged(3:Task, [300,200,700,500])"}},
      {"a resize drag to the right is reported when it finishes, with its right edge at x",
       {drag_started(5), bounds(100, 100, 450, 300, 2), bounds(100, 100, 520, 300, 2),
        drag_finished(640, 250, 0)},
       {kBounds + "100, 100, 450, 300)", kCommit, kBounds + "100, 100, 520, 300)", kCommit,
        kBounds + "100, 100, 540, 300)", kCommit},
       {"onTaskBoundsChanged(3:Task, [100,100,640,400])"}},
      {"a resize drag to the left has its left edge at x",
       {drag_started(1), drag_finished(60, 200, 0)},
       {kBounds + "60, 100, 440, 300)", kCommit},
       {"onTaskBoundsChanged(3:Task, [60,100,500,400])"}},
      {"a drag at the top changes nothing", {drag_started(3), drag_finished(100, 40, 0)}, {}, {}},
      {"a drag that was never started changes nothing", {drag_finished(700, 40, 0)}, {}, {}},
      {"a cancelled drag is ignored and keeps its direction",
       {drag_started(5), drag_finished(700, 0, 1), drag_finished(650, 0, 0)},
       {kBounds + "100, 100, 550, 300)", kCommit},
       {"onTaskBoundsChanged(3:Task, [100,100,650,400])"}},
      {"a second finish after a drag has no direction left",
       {drag_started(5), drag_finished(650, 0, 0), drag_finished(700, 0, 0)},
       {kBounds + "100, 100, 550, 300)", kCommit},
       {"onTaskBoundsChanged(3:Task, [100,100,650,400])"}},
      {"a snap to the left",
       {bounds(0, 0, 960, 1080, 3)},
       {"zcr_remote_surface_v2.set_snapped_to_left()", "zaura_surface.set_frame(0)",
        kBounds + "0, 0, 960, 1080)", kCommit},
       {"onTaskBoundsChanged(3:Task, [0,0,960,1080])"}},
      {"a snap to the right",
       {bounds(960, 0, 960, 1080, 4)},
       {"zcr_remote_surface_v2.set_snapped_to_right()", "zaura_surface.set_frame(0)",
        kBounds + "960, 0, 960, 1080)", kCommit},
       {"onTaskBoundsChanged(3:Task, [960,0,1920,1080])"}},
      {"a snap that keeps the bounds",
       {bounds(100, 100, 400, 300, 3)},
       {"zcr_remote_surface_v2.set_snapped_to_left()", "zaura_surface.set_frame(0)", kCommit},
       {}},
      {"a float",
       {bounds(300, 300, 400, 300, 8)},
       {"zcr_remote_surface_v2.set_float()", "zaura_surface.set_frame(1)",
        kBounds + "300, 300, 400, 300)", kCommit},
       {"onTaskBoundsChanged(3:Task, [300,300,700,600])"}},
      {"minimized", {state(2)}, {"zcr_remote_surface_v2.minimize()", kCommit}, {}},
      {"maximized",
       {state(3)},
       {"zcr_remote_surface_v2.maximize()", "zaura_surface.set_frame(0)", kCommit},
       {}},
      {"fullscreen",
       {state(4)},
       {"zcr_remote_surface_v2.fullscreen()", "zaura_surface.set_frame(0)", kCommit},
       {}},
      {"normal only commits", {state(1)}, {kCommit}, {}},
      {"left snapped only commits", {state(9)}, {kCommit}, {}},
      {"a close asks Android to remove the task", {{"close", {}}}, {}, {"removeTask(3:Task)"}},
      {"a geometry change",
       {{"window_geometry_changed",
         {WireArg::Int(8), WireArg::Int(9), WireArg::Int(380), WireArg::Int(280)}}},
       {},
       {}},
      {"a zoom level change", {{"change_zoom_level", {WireArg::Int(1)}}}, {}, {}},
      {"bounds in output",
       {{"bounds_changed_in_output",
         {WireArg::Object(0), WireArg::Int(1), WireArg::Int(2), WireArg::Int(3), WireArg::Int(4),
          WireArg::Uint(5)}}},
       {},
       {}},
  };
  // Registered once for all cases; each case then clears the reports before sending its events.
  RegisterWindowManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The window is rebuilt for every case, so no drag direction or bounds carry over from the
    // previous case.
    Batch({{.id = 3, .name = "Task"}});
    windowManager->Clear();
    const uint64_t mark = Mark();
    for (const Event& e : c.events) ASSERT_TRUE(ToWindow(3, e.name, e.args)) << e.name;
    Sync();
    EXPECT_EQ(Wire(mark), c.wire);
    EXPECT_EQ(windowManager->Reports(), c.reports);
    // An empty batch drops the window, so the next case starts from a fresh one.
    Batch({});  // the next case starts with a new window
  }
}

TEST_F(WaylandWindowTest, KeepsTheGeometryTheCompositorReports) {
  Batch({{.id = 3, .name = "Task"}});
  // The geometry is x, y, width and height, so (8, 9, 380, 280) is stored as Rect{8, 9, 388, 289},
  // while the bounds stay unchanged.
  ASSERT_TRUE(ToWindow(3, "window_geometry_changed",
                       {WireArg::Int(8), WireArg::Int(9), WireArg::Int(380), WireArg::Int(280)}));
  Sync();
  EXPECT_EQ(Window(3)->GetGeometry(), (graphics::Rect{8, 9, 388, 289}));
  EXPECT_EQ(Window(3)->GetBounds(), (graphics::Rect{100, 100, 500, 400}));
}

TEST_F(WaylandWindowTest, LogsItsEventsWithItsNameAndTask) {
  RegisterWindowManager();
  // Android refuses the removal, so the close event logs an error and the window survives.
  windowManager->SetRemoveTaskAnswer(false);
  Batch({{.id = 7, .name = "Notes"}});
  ASSERT_TRUE(ToWindow(7, "bounds_changed", Bounds(10, 20, 300, 200, 6)));
  ASSERT_TRUE(ToWindow(7, "state_type_changed", {WireArg::Uint(11)}));
  ASSERT_TRUE(ToWindow(7, "drag_started", {WireArg::Uint(8)}));
  ASSERT_TRUE(ToWindow(7, "drag_finished", {WireArg::Int(5), WireArg::Int(6), WireArg::Int(0)}));
  ASSERT_TRUE(ToWindow(7, "change_zoom_level", {WireArg::Int(1)}));
  ASSERT_TRUE(ToWindow(7, "close", {}));
  Sync();
  // The two spaces come from the window's log prefix and an empty field that follows it; the line
  // must appear exactly once.
  EXPECT_EQ(log.CountContaining(kTag, "[Notes.7]  zcr_remote_surface_v2=0x"), 1u);
  EXPECT_EQ(log.CountContaining(kTag,
                                " bounds_changed display_id_hi=0 display_id_lo=1 x=10 y=20 w=300 "
                                "h=200 reason=RESIZE"),
            1u);
  EXPECT_TRUE(log.Contains(kTag, kDebug, "[Notes.7] state_type_changed state_type=PIP"));
  EXPECT_TRUE(log.Contains(kTag, kDebug, "[Notes.7] drag_started BOTTOMLEFT"));
  // The finish under BOTTOMLEFT logs the window's current bounds, which the earlier bounds_changed
  // set to 10, 20, 300, 200.
  EXPECT_TRUE(log.Contains(
      kTag, kDebug, "[Notes.7] drag_finished(5, 6) BOTTOMLEFT bounds x=10 y=20 w=300 h=200 "));
  EXPECT_TRUE(log.Contains(kTag, kDebug, "[Notes.7] change_zoom_level"));
  EXPECT_TRUE(log.Contains(kTag, kDebug, "[Notes.7] close"));
  EXPECT_TRUE(log.Contains(kTag, kError, "\tFailed to remove task [Notes.7]"));
  // The window stays until Android removes the task.
  EXPECT_NE(Window(7), nullptr);
}

// Each state, reason and drag direction value maps to its own log text; values out of range such
// as state 12, reason 0 and direction 9 map to UNKNOWN.
TEST_F(WaylandWindowTest, TextsOfStatesReasonsAndDirections) {
  struct Case {
    const char* event;
    std::vector<WireArg> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"state_type_changed", {WireArg::Uint(1)}, "state_type_changed state_type=NORMAL"},
      {"state_type_changed", {WireArg::Uint(2)}, "state_type_changed state_type=MINIMIZED"},
      {"state_type_changed", {WireArg::Uint(3)}, "state_type_changed state_type=MAXIMIZED"},
      {"state_type_changed", {WireArg::Uint(4)}, "state_type_changed state_type=FULLSCREEN"},
      {"state_type_changed", {WireArg::Uint(5)}, "state_type_changed state_type=PINNED"},
      {"state_type_changed", {WireArg::Uint(6)}, "state_type_changed state_type=TRUSTED_PINNED"},
      {"state_type_changed", {WireArg::Uint(7)}, "state_type_changed state_type=MOVING"},
      {"state_type_changed", {WireArg::Uint(8)}, "state_type_changed state_type=RESIZING"},
      {"state_type_changed", {WireArg::Uint(9)}, "state_type_changed state_type=LEFT_SNAPPED"},
      {"state_type_changed", {WireArg::Uint(10)}, "state_type_changed state_type=RIGHT_SNAPPED"},
      {"state_type_changed", {WireArg::Uint(11)}, "state_type_changed state_type=PIP"},
      {"state_type_changed", {WireArg::Uint(12)}, "state_type_changed state_type=UNKNOWN"},
      {"bounds_changed", Bounds(1, 0, 1, 1, 1), "reason=DRAG_MOVE"},
      {"bounds_changed", Bounds(2, 0, 1, 1, 2), "reason=DRAG_RESIZE"},
      {"bounds_changed", Bounds(3, 0, 1, 1, 3), "reason=SNAP_TO_LEFT"},
      {"bounds_changed", Bounds(4, 0, 1, 1, 4), "reason=SNAP_TO_RIGHT"},
      {"bounds_changed", Bounds(5, 0, 1, 1, 5), "reason=MOVE"},
      {"bounds_changed", Bounds(6, 0, 1, 1, 6), "reason=RESIZE"},
      {"bounds_changed", Bounds(7, 0, 1, 1, 7), "reason=PIP"},
      {"bounds_changed", Bounds(8, 0, 1, 1, 8), "reason=FLOAT"},
      {"bounds_changed", Bounds(9, 0, 1, 1, 0), "reason=UNKNOWN"},
      {"drag_started", {WireArg::Uint(0)}, "drag_started NONE(move only, no resize)"},
      {"drag_started", {WireArg::Uint(1)}, "drag_started LEFT"},
      {"drag_started", {WireArg::Uint(2)}, "drag_started TOPLEFT"},
      {"drag_started", {WireArg::Uint(3)}, "drag_started TOP"},
      {"drag_started", {WireArg::Uint(4)}, "drag_started TOPRIGHT"},
      {"drag_started", {WireArg::Uint(5)}, "drag_started RIGHT"},
      {"drag_started", {WireArg::Uint(6)}, "drag_started BOTTOMRIGHT"},
      {"drag_started", {WireArg::Uint(7)}, "drag_started BOTTOM"},
      {"drag_started", {WireArg::Uint(8)}, "drag_started BOTTOMLEFT"},
      {"drag_started", {WireArg::Uint(9)}, "drag_started UNKNOWN"},
  };
  Batch({{.id = 1, .name = "T"}});
  for (const Case& c : cases) {
    // The log is cleared per case, so a count of 1 proves that this event alone produced the line.
    log.Clear();
    ASSERT_TRUE(ToWindow(1, c.event, c.args));
    Sync();
    EXPECT_EQ(log.CountContaining(kTag, c.line), 1u) << c.line;
  }
}

// restore is sent only when the window moves from state 4 to a different state; every batch still
// commits once through SetState.
TEST_F(WaylandWindowTest, SetStateRestoresOnlyAWindowLeavingFullscreen) {
  struct Case {
    uint32_t from;
    uint32_t to;
    Strings wire;
  };
  const std::vector<Case> cases = {
      {4, 1, {"zcr_remote_surface_v2.restore()", "wl_surface.commit()"}},
      {4, 2, {"zcr_remote_surface_v2.restore()", "wl_surface.commit()"}},
      {4, 4, {"wl_surface.commit()"}},
      {1, 4, {"wl_surface.commit()"}},
      {3, 1, {"wl_surface.commit()"}},
  };
  for (const Case& c : cases) {
    Batch({{.id = 20, .name = "S", .state = c.from}});
    const uint64_t mark = Mark();
    Batch({{.id = 20, .name = "S", .state = c.to}});
    EXPECT_EQ(Wire(mark), c.wire) << c.from << " -> " << c.to;
    EXPECT_EQ(Window(20)->GetState(), static_cast<int>(c.to));
    Batch({});
  }
}

// A change of resizeability sends set_max_size, (0, 0) on becoming resizeable and (1920, 1080) on
// leaving it; an unchanged flag sends only the batch's commit.
TEST_F(WaylandWindowTest, SetResizeableSendsTheMaximumSizeBothWays) {
  struct Case {
    bool from;
    bool to;
    Strings wire;
  };
  const std::vector<Case> cases = {
      {false, true, {"zcr_remote_surface_v2.set_max_size(0, 0)", "wl_surface.commit()"}},
      {true, false, {"zcr_remote_surface_v2.set_max_size(1920, 1080)", "wl_surface.commit()"}},
      {true, true, {"wl_surface.commit()"}},  // the batch's SetState commits
      {false, false, {"wl_surface.commit()"}},
  };
  for (const Case& c : cases) {
    Batch({{.id = 21, .name = "R", .resizeable = c.from}});
    const uint64_t mark = Mark();
    Batch({{.id = 21, .name = "R", .resizeable = c.to}});
    EXPECT_EQ(Wire(mark), c.wire) << c.from << " -> " << c.to;
    EXPECT_EQ(Window(21)->IsResizeable(), c.to);
    EXPECT_TRUE(log.Contains(
        kTag, kDebug, "[R.21] WaylandWindow::SetResizeable resizeable=" + std::to_string(c.to)));
    Batch({});
  }
}

TEST_F(WaylandWindowTest, AResizeableWindowMadeBeforeTheDisplayIsKnownGetsItsSizeLater) {
  // The fixture is torn down and restarted so the compositor starts without announcing the
  // display.
  TearDown();
  HostCompositorOptions options;
  options.announce_display = false;
  Start(options);
  const uint64_t mark = Mark();
  Batch({{.id = 1, .name = "Wide", .resizeable = true}, {.id = 2, .name = "Fixed"}});
  EXPECT_EQ(CountSent(mark, "zcr_remote_surface_v2", "set_max_size"), 0u);
  // A non-resizeable window that becomes resizeable needs no display size; one that stops
  // being resizeable waits for it too.
  Batch({{.id = 1, .name = "Wide", .resizeable = true},
         {.id = 2, .name = "Fixed"},
         {.id = 3, .name = "Later", .resizeable = true}});
  Batch({{.id = 1, .name = "Wide", .resizeable = true},
         {.id = 2, .name = "Fixed"},
         {.id = 3, .name = "Later", .resizeable = false}});
  // Across all three batches no set_max_size is sent while the display size is unknown.
  EXPECT_EQ(CountSent(mark, "zcr_remote_surface_v2", "set_max_size"), 0u);

  const uint64_t described = Mark();
  ASSERT_TRUE(DescribeDisplay(1280, 800, 1.0));
  Sync();
  // Windows 1 and 3 get the display's size, with a commit; window 2 nothing.
  std::vector<std::string> sizes;
  for (const auto& r : Sent(described)) {
    if (r.Is("zcr_remote_surface_v2", "set_max_size")) {
      sizes.push_back(std::to_string(r.args[0].Int()) + "x" + std::to_string(r.args[1].Int()));
    }
  }
  // Windows 1 and 3 each receive the 1280 by 800 size, and window 2, never resizeable, receives
  // nothing.
  EXPECT_EQ(sizes, (Strings{"1280x800", "1280x800"}));
  EXPECT_EQ(CountSent(described, "wl_surface", "commit"), 2u);
  // Once is enough.
  const uint64_t again = Mark();
  ASSERT_TRUE(DescribeDisplay(1280, 800, 1.0));
  Sync();
  // A second description of the same display sends no sizes again.
  EXPECT_EQ(CountSent(again, "zcr_remote_surface_v2", "set_max_size"), 0u);
  // From now on a resizeable window gets the size when it is made.
  const uint64_t made = Mark();
  Batch({{.id = 4, .name = "Now", .resizeable = true}});
  EXPECT_EQ(CountSent(made, "zcr_remote_surface_v2", "set_max_size"), 1u);
}

TEST_F(WaylandWindowTest, DestructionLeavesNothingInTheCompositor) {
  Batch({{.id = 5, .name = "Gone"}});
  std::shared_ptr<WaylandWindow> window = Window(5);
  ASSERT_NE(window, nullptr);
  // Dropping this local reference does not destroy the window; the destroy requests arrive only
  // when the batch leaves the task out.
  window.reset();
  const uint64_t mark = Mark();
  Batch({});
  // The remote surface is destroyed before its wl_surface.
  EXPECT_EQ(SentNames(mark), (Strings{"zcr_remote_surface_v2.destroy", "wl_surface.destroy"}));
  EXPECT_TRUE(log.Contains(kTag, kDebug, "[Gone.5] WaylandWindow::~WaylandWindow"));
  for (const auto& s : compositor->GetScene().surfaces) EXPECT_FALSE(s.window);
  {
    std::lock_guard<std::mutex> lock(platform->observersLock);
    EXPECT_TRUE(platform->observers.empty());
  }
}

TEST_F(WaylandWindowTest, AWindowThatCannotBeMadeIsLeftOutOfTheBatch) {
  TearDown();
  HostCompositorOptions options;
  // The erase relies on the next line's check that wl_compositor is the first default global.
  options.globals.erase(options.globals.begin());  // no wl_compositor
  ASSERT_EQ(HostCompositorOptions::DefaultGlobals()[0].interface, "wl_compositor");
  Start(options);
  Batch({{.id = 1, .name = "A"}, {.id = 2, .name = "B"}});
  // Neither task gets a window, and each failure is logged once per window.
  EXPECT_TRUE(MapTasks().empty());
  EXPECT_EQ(log.Count(kTag, kError, "Can't create parent surface"), 2u);
  EXPECT_EQ(log.Count(kTag, kError, "WaylandWindow init failed."), 2u);
  {
    std::lock_guard<std::mutex> lock(platform->observersLock);
    EXPECT_TRUE(platform->observers.empty());
  }
}

// The property is read at each window creation: window 1 is made while it is "true" and window 2
// after it is cleared.
TEST_F(WaylandWindowTest, TheSoftwareSyncPropertyIsReadForEveryWindow) {
  android::properties_testing::SetProperty("debug.kel.hwc.sw_sync", "true");
  Batch({{.id = 1, .name = "A", .bounds = {0, 0, 10, 20}}});
  android::properties_testing::ClearProperty("debug.kel.hwc.sw_sync");
  Batch({{.id = 1, .name = "A"}, {.id = 2, .name = "B", .bounds = {0, 0, 10, 20}}});
  // Window 1 is not created again in the second batch, so each sw_sync value is logged only once.
  EXPECT_EQ(
      log.Count(kTag, kDebug, "WaylandPlatform::CreateWindow x=0 y=0 w=10 h=20 sw_sync_enabled=1"),
      1u);
  EXPECT_EQ(
      log.Count(kTag, kDebug, "WaylandPlatform::CreateWindow x=0 y=0 w=10 h=20 sw_sync_enabled=0"),
      1u);
  // The property picks the layer processor type: the software-sync one for window 1 and the plain
  // one for window 2.
  EXPECT_NE(dynamic_cast<SwSyncLayerProcessor*>(Window(1)->layerProcessor.get()), nullptr);
  EXPECT_EQ(dynamic_cast<SwSyncLayerProcessor*>(Window(2)->layerProcessor.get()), nullptr);
  EXPECT_NE(dynamic_cast<LayerProcessor*>(Window(2)->layerProcessor.get()), nullptr);
}

TEST_F(WaylandWindowTest, ActivationIsReportedByTheWindowThenForBothTasks) {
  RegisterWindowManager();
  Batch({{.id = 1, .name = "One"}, {.id = 2, .name = "Two"}});
  windowManager->Clear();
  // The arguments are the gained and the lost app id; an empty id stands for no window.
  ASSERT_TRUE(compositor->ActivateWindows(AppId(2), AppId(1)));
  ASSERT_TRUE(compositor->ActivateWindows(AppId(1), ""));
  ASSERT_TRUE(compositor->ActivateWindows("", AppId(1)));
  Sync();
  // onTaskActivated is sent only when a window gains activation, and a missing side is reported as
  // task -1 with an empty name.
  EXPECT_EQ(windowManager->Reports(), (Strings{
                                          "onTaskActivated(2:Two)",
                                          "onActivationChanged(2:Two, 1:One)",
                                          "onTaskActivated(1:One)",
                                          "onActivationChanged(1:One, -1:)",
                                          "onActivationChanged(-1:, 1:One)",
                                      }));
  // A name Android changed is the one reported.
  Batch({{.id = 1, .name = "Renamed"}, {.id = 2, .name = "Two"}});
  windowManager->Clear();
  ASSERT_TRUE(compositor->ActivateWindows(AppId(1), AppId(2)));
  Sync();
  // The activation reports carry the name from the latest batch.
  EXPECT_EQ(windowManager->Reports(), (Strings{
                                          "onTaskActivated(1:Renamed)",
                                          "onActivationChanged(1:Renamed, 2:Two)",
                                      }));
}

// Without a window manager no report is recorded, the activation logs an error, and the bounds
// event is still applied: (5, 5, 50, 50) becomes Rect{5, 5, 55, 55}.
TEST_F(WaylandWindowTest, NothingIsReportedBeforeAWindowManagerIsSet) {
  Batch({{.id = 1, .name = "One"}});
  ASSERT_TRUE(ToWindow(1, "bounds_changed", Bounds(5, 5, 50, 50, 5)));
  ASSERT_TRUE(ToWindow(1, "close", {}));
  ASSERT_TRUE(compositor->ActivateWindows(AppId(1), ""));
  Sync();
  EXPECT_TRUE(windowManager->Reports().empty());
  EXPECT_TRUE(log.Contains(kTag, kError,
                           "Fail to send shell_activated to android, kel window manager is null"));
  EXPECT_EQ(Window(1)->GetBounds(), (graphics::Rect{5, 5, 55, 55}));
}

// Android drops a window on a service thread while the display thread is in the middle of one of
// the window's events (here: reporting its bounds). The event is finished with the window it
// came for, which goes afterwards; the other window's events still reach its own task.
TEST_F(WaylandWindowTest, AWindowDroppedWhileItsEventIsHandledGoesAfterwards) {
  RegisterWindowManager();
  Batch({{.id = 1, .name = "Stays"}, {.id = 2, .name = "Goes"}});
  windowManager->Clear();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go_on = false;
  // Blocks the display thread inside the report for task 2 until go_on is set; the rfind call with
  // position 0 tests for a prefix.
  windowManager->SetOnReport([&](const std::string& report) {
    if (report.rfind("onTaskBoundsChanged(2:Goes", 0) != 0) return;
    std::unique_lock<std::mutex> lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  });
  uint32_t surface = 0, remote = 0;
  for (const auto& s : compositor->GetScene().surfaces) {
    // Remembers task 2's wl_surface and remote surface ids so that its requests can be picked out
    // of the wire log later.
    if (s.app_id == AppId(2)) surface = s.id, remote = s.remote_surface;
  }
  const uint64_t mark = Mark();
  ASSERT_TRUE(ToWindow(2, "bounds_changed", Bounds(300, 300, 200, 100, 5)));
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits until the display thread is held inside task 2's report.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return held; }));
  }
  // The batch without task 2, on this thread, while the display thread reports for it.
  display->updateWindowState(1, 0, "Stays", "title", 100, 100, 500, 400, false, 1);
  display->updateWindowStateDone();
  EXPECT_EQ(MapTasks(), (std::vector<int>{1}));
  // Task 2 has already left the map, but the window is not destroyed yet because its event is
  // still being handled.
  EXPECT_FALSE(log.Contains(kTag, kDebug, "[Goes.2] WaylandWindow::~WaylandWindow"));
  {
    std::lock_guard<std::mutex> lock(mu);
    go_on = true;
    cv.notify_all();
  }
  // Once the report is released the event finishes, and this round trip lets the deferred
  // destruction complete.
  Sync();
  windowManager->SetOnReport(nullptr);
  EXPECT_TRUE(log.Contains(kTag, kDebug, "[Goes.2] WaylandWindow::~WaylandWindow"));
  // The event's requests, then the window's destruction.
  Strings sent;
  for (const auto& r : Sent(mark)) {
    if (r.object_id == surface || r.object_id == remote) sent.push_back(r.interface + "." + r.name);
  }
  // The event's echo is sent before the destroy requests, so the window outlived its own event.
  EXPECT_EQ(sent, (Strings{"zcr_remote_surface_v2.set_bounds_in_output", "wl_surface.commit",
                           "zcr_remote_surface_v2.destroy", "wl_surface.destroy"}));
  ASSERT_TRUE(ToWindow(1, "bounds_changed", Bounds(10, 10, 200, 100, 5)));
  // The dropped window can no longer receive events.
  EXPECT_FALSE(ToWindow(2, "bounds_changed", Bounds(20, 20, 200, 100, 5)));
  Sync();
  // The held report for task 2 comes first, followed by the later event for task 1.
  EXPECT_EQ(windowManager->Reports(), (Strings{"onTaskBoundsChanged(2:Goes, [300,300,500,400])",
                                               "onTaskBoundsChanged(1:Stays, [10,10,210,110])"}));
}

}  // namespace
}  // namespace peloos
