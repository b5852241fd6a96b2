// The display service as Android's window manager drives it: batches of window states, the
// window manager's registration (and death), tasks moved to the back, and a window manager that
// calls back into the service from inside its reports.

#include "kel_display.h"

#include <gtest/gtest.h>
#include <hidl/HidlTransportSupport.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "display_fixture.h"

namespace peloos {
namespace {

using android::sp;
using kel::testing::HostCompositorOptions;
using kel::testing::Request;
using kel::testing::WireArg;
using Strings = std::vector<std::string>;

constexpr const char* kTag = "wayland.kel";
constexpr int kWarn = 5;

class KelDisplayTest : public DisplayFixture {
 protected:
  // The remote surfaces destroyed after the mark, by the task their window had.
  std::vector<int> DestroyedTasks(uint64_t mark) {
    // Built from every set_app_id ever sent, not only those after the mark, so windows made before
    // the mark still resolve. For example "ostrel.kel.9" maps to task 9. A destroyed surface that
    // never got an app id maps to 0 through operator[].
    std::map<uint32_t, int> task_of;  // remote surface id -> task, from the app ids
    for (const Request& r : compositor->Requests("zcr_remote_surface_v2", "set_app_id")) {
      task_of[r.object_id] = std::stoi(r.args[0].str->substr(strlen("ostrel.kel.")));
    }
    std::vector<int> tasks;
    // Tasks come back in the order their destroy requests were sent.
    for (const Request& r : Sent(mark)) {
      if (r.Is("zcr_remote_surface_v2", "destroy")) tasks.push_back(task_of[r.object_id]);
    }
    return tasks;
  }
};

// The dynamic_cast succeeds only if the "default" instance is this process's KelDisplay object,
// not some other implementation.
TEST_F(KelDisplayTest, IsTheServiceInTheRegistry) {
  auto service = vendor::kel::display::V1_0::IKelDisplay::getService("default");
  ASSERT_NE(service, nullptr);
  EXPECT_NE(dynamic_cast<KelDisplay*>(service.get()), nullptr);
}

// Task 9 is missing from the second batch, task 5 is in both and task 7 is new. So exactly one
// surface is made, one is destroyed, and the window for 5 is the same object with its name and
// state replaced.
TEST_F(KelDisplayTest, ABatchUpdatesCreatesAndRemoves) {
  Batch({{.id = 5, .name = "Five"}, {.id = 9, .name = "Nine"}});
  std::shared_ptr<WaylandWindow> five = Window(5);
  ASSERT_NE(five, nullptr);
  const uint64_t mark = Mark();
  Batch({{.id = 5, .name = "Five again", .state = 3}, {.id = 7, .name = "Seven"}});
  EXPECT_EQ(MapTasks(), (std::vector<int>{5, 7}));
  EXPECT_EQ(Window(5), five);  // updated, not made again
  EXPECT_EQ(five->GetName(), "Five again");
  EXPECT_EQ(five->GetState(), 3);
  EXPECT_EQ(CountSent(mark, "zcr_remote_shell_v2", "get_remote_surface"), 1u);  // window 7
  EXPECT_EQ(DestroyedTasks(mark), (std::vector<int>{9}));
  EXPECT_TRUE(log.Contains(kTag, 3, "[Nine.9] WaylandWindow::~WaylandWindow"));
}

TEST_F(KelDisplayTest, ATaskNamedTwiceWithAWindowGetsBothStatesInOrder) {
  Batch({{.id = 4, .name = "Four", .resizeable = false, .state = 4}});
  const uint64_t mark = Mark();
  // Both entries name task 4 with opposite resizeable and state values, so the wire shows whether
  // each entry was applied, and in which order.
  Batch({{.id = 4, .name = "First", .resizeable = true, .state = 1},
         {.id = 4, .name = "Second", .resizeable = false, .state = 4}});
  EXPECT_EQ(Wire(mark), (Strings{
                            // first: resizeable now, leaves fullscreen
                            "zcr_remote_surface_v2.set_max_size(0, 0)",
                            "zcr_remote_surface_v2.restore()",
                            "wl_surface.commit()",
                            // second: not resizeable again, fullscreen again
                            "zcr_remote_surface_v2.set_max_size(1920, 1080)",
                            "wl_surface.commit()",
                        }));
  EXPECT_EQ(Window(4)->GetName(), "Second");
  EXPECT_EQ(MapTasks(), (std::vector<int>{4}));
}

// With no window yet, each entry for task 6 makes its own surface (two get_remote_surface), but
// only the first window is kept.
TEST_F(KelDisplayTest, ATaskNamedTwiceWithoutAWindowKeepsTheFirstOne) {
  const uint64_t mark = Mark();
  Batch({{.id = 6, .name = "First"}, {.id = 6, .name = "Second"}});
  EXPECT_EQ(CountSent(mark, "zcr_remote_shell_v2", "get_remote_surface"), 2u);
  EXPECT_EQ(MapTasks(), (std::vector<int>{6}));
  EXPECT_EQ(Window(6)->GetName(), "First");
  // The second one is gone by the end of the batch.
  EXPECT_EQ(DestroyedTasks(mark), (std::vector<int>{6}));
  EXPECT_TRUE(log.Contains(kTag, 3, "[Second.6] WaylandWindow::~WaylandWindow"));
  int windows = 0;
  // s.window converts to 0 or 1, so this counts window surfaces in the scene.
  for (const auto& s : compositor->GetScene().surfaces) windows += s.window;
  EXPECT_EQ(windows, 1);
}

TEST_F(KelDisplayTest, ANewTitleOrNewBoundsDoNotChangeAnExistingWindow) {
  Batch({{.id = 3, .name = "T", .bounds = {0, 0, 100, 100}, .title = "Old"}});
  const uint64_t mark = Mark();
  Batch({{.id = 3, .name = "T", .bounds = {50, 50, 300, 300}, .title = "New"}});
  // Only a commit goes out, and the title and bounds keep their first values.
  EXPECT_EQ(Wire(mark), (Strings{"wl_surface.commit()"}));
  EXPECT_EQ(Window(3)->title, "Old");
  EXPECT_EQ(Window(3)->GetBounds(), (graphics::Rect{0, 0, 100, 100}));
}

TEST_F(KelDisplayTest, AnEmptyBatchRemovesEveryWindow) {
  Batch({{.id = 1, .name = "A"}, {.id = 2, .name = "B"}, {.id = 3, .name = "C"}});
  const uint64_t mark = Mark();
  Batch({});
  EXPECT_TRUE(MapTasks().empty());
  std::vector<int> destroyed = DestroyedTasks(mark);
  // The order of the destroys is not assumed, so the list is sorted before comparing.
  std::sort(destroyed.begin(), destroyed.end());
  EXPECT_EQ(destroyed, (std::vector<int>{1, 2, 3}));
  for (const auto& s : compositor->GetScene().surfaces) EXPECT_FALSE(s.window);
}

TEST_F(KelDisplayTest, AWindowManagerSetBeforeTheDisplayIsKnownHearsOfTheFirstDescription) {
  // Restarts with a compositor that does not announce its display, so the platform has no display
  // info when the window manager registers.
  TearDown();
  HostCompositorOptions options;
  options.announce_display = false;
  Start(options);
  RegisterWindowManager();
  EXPECT_TRUE(windowManager->Reports().empty());
  // The warning text carries the window manager's pointer as %p prints it; building the string the
  // same way makes it match the log exactly.
  EXPECT_EQ(log.Count(
                kTag, kWarn,
                "send display info to android failed: display_info=(nil) window_manager=" +
                    [&] {
                      char text[32];
                      snprintf(text, sizeof(text), "%p", windowManager.get());
                      return std::string(text);
                    }()),
            1u);
  EXPECT_TRUE(log.Contains(kTag, 4, [&] {
    char text[64];
    snprintf(text, sizeof(text), "setWindowManager %p", windowManager.get());
    return std::string(text);
  }()));
  ASSERT_TRUE(DescribeDisplay(2560, 1600, 2.0));
  Sync();
  // The first description reaches the already registered manager. Scale 2.0 prints as 2, and the
  // insets are all zero because none were sent.
  EXPECT_EQ(windowManager->Reports(), (Strings{"onDisplayInfoChanged(2560, 1600, 2, [0,0,0,0])"}));
}

TEST_F(KelDisplayTest, AWindowManagerSetLaterHearsOfTheDisplayAtOnce) {
  ASSERT_TRUE(Insets(0, 24, 0, 48));
  Sync();
  // The insets set before registration are part of the report the manager gets on registering.
  RegisterWindowManager();
  EXPECT_EQ(windowManager->Reports(),
            (Strings{"onDisplayInfoChanged(1920, 1080, 1, [0,24,0,48])"}));
  // A replacement gets it too; the replaced one hears nothing more.
  sp<RecordingWindowManager> second = new RecordingWindowManager();
  // A replacement gets the current display at once. The replaced manager is unlinked and keeps its
  // single report.
  display->setWindowManager(second);
  ASSERT_TRUE(DescribeDisplay(1280, 720, 1.0));
  Sync();
  EXPECT_EQ(windowManager->Reports().size(), 1u);
  EXPECT_FALSE(windowManager->Linked());
  EXPECT_EQ(second->Reports(), (Strings{"onDisplayInfoChanged(1920, 1080, 1, [0,24,0,48])",
                                        "onDisplayInfoChanged(1280, 720, 1, [0,24,0,48])"}));
  // A null window manager clears it.
  display->setWindowManager(nullptr);
  ASSERT_TRUE(DescribeDisplay(1280, 720, 1.0));
  Sync();
  // After the null registration, the second manager still has only its two earlier reports.
  EXPECT_EQ(second->Reports().size(), 2u);
  EXPECT_EQ(WaylandPlatform::GetGlobals()->GetWindowManager(), nullptr);
}

TEST_F(KelDisplayTest, ATaskMovedToBackIsRecordedAndLeavesFullscreen) {
  // Task 8 starts in state 4 and task 9 in state 1.
  Batch({{.id = 8, .name = "Full", .state = 4}, {.id = 9, .name = "Normal", .state = 1}});
  uint64_t mark = Mark();
  display->onTaskMovedToBack(8);
  Sync();
  // For task 8 a restore precedes the commit; for task 9 only a commit is sent. Both windows end
  // in state 2.
  EXPECT_EQ(Wire(mark), (Strings{"zcr_remote_surface_v2.restore()", "wl_surface.commit()"}));
  EXPECT_EQ(Window(8)->GetState(), 2);
  EXPECT_TRUE(log.Contains(kTag, 4, "onTaskMovedToBack task_id=8"));
  mark = Mark();
  display->onTaskMovedToBack(9);
  display->onTaskMovedToBack(99);  // no window: ignored
  Sync();
  EXPECT_EQ(Wire(mark), (Strings{"wl_surface.commit()"}));
  EXPECT_EQ(Window(9)->GetState(), 2);
}

TEST_F(KelDisplayTest, ADeadWindowManagerIsDropped) {
  // Die ends the manager as a dead remote would. Clear empties its reports, so any report after
  // that would show up.
  RegisterWindowManager();
  Batch({{.id = 1, .name = "One"}});
  ASSERT_TRUE(windowManager->Linked());
  ASSERT_TRUE(windowManager->Die());
  windowManager->Clear();
  ASSERT_TRUE(ToWindow(1, "bounds_changed", Bounds(0, 0, 10, 10, 5)));
  // Both a bounds change and a display change follow the death, and neither reaches the dead
  // manager; the death is logged once.
  ASSERT_TRUE(DescribeDisplay(800, 600, 1.0));
  Sync();
  EXPECT_TRUE(windowManager->Reports().empty());
  EXPECT_EQ(WaylandPlatform::GetGlobals()->GetWindowManager(), nullptr);
  EXPECT_EQ(log.CountContaining(kTag, "died: nothing is reported to Android"), 1u);
  // The death of a window manager that was replaced already changes nothing.
  sp<RecordingWindowManager> second = new RecordingWindowManager();
  display->setWindowManager(second);
  // This death is of the manager already replaced, so the registered one stays.
  windowManager->Die();
  EXPECT_EQ(WaylandPlatform::GetGlobals()->GetWindowManager(), second);
}

// Android's window manager answers a report by calling the service again on the same thread
// (the HIDL stand-in calls directly): removing the task it was told to close, applying a batch
// from an activation, registering again from a display report. None of it may deadlock.
TEST_F(KelDisplayTest, AWindowManagerMayCallBackFromInsideItsReports) {
  RegisterWindowManager();
  Batch({{.id = 1, .name = "One"}, {.id = 2, .name = "Two"}});
  sp<vendor::kel::display::V1_0::IKelDisplay> service = display;
  sp<RecordingWindowManager> manager = windowManager;
  // Shared so the flag survives across calls of the callback. std::exchange returns the old value,
  // so only the first matching display report registers again. That registration sends the display
  // once more, which is why the final list holds it twice.
  auto registered_again = std::make_shared<bool>(false);
  windowManager->SetOnReport([service, manager, registered_again](const std::string& report) {
    // The batch names only task 1, so task 2 is removed while its removal is still being reported.
    if (report == "removeTask(2:Two)") {
      service->updateWindowState(1, 0, "One", "title", 100, 100, 500, 400, false, 1);
      service->updateWindowStateDone();
    } else if (report == "onTaskActivated(1:One)") {
      // A new window while the activation is being delivered.
      service->updateWindowState(1, 0, "One", "title", 100, 100, 500, 400, false, 1);
      service->updateWindowState(3, 0, "Three", "title", 0, 0, 50, 50, false, 1);
      service->updateWindowStateDone();
    } else if (report == "onActivationChanged(1:One, -1:)") {
      service->onTaskMovedToBack(3);
    } else if (report.rfind("onTaskBoundsChanged(1:One", 0) == 0) {
      // This entry makes task 1 resizeable, which is checked after the bounds change.
      service->updateWindowState(1, 0, "One", "title", 100, 100, 500, 400, true, 1);
      service->updateWindowStateDone();
    } else if (report == "onDisplayInfoChanged(1024, 768, 1, [0,0,0,0])" &&
               !std::exchange(*registered_again, true)) {
      service->setWindowManager(manager);
    }
  });
  // Drops the reports from registration and the first batch, so the expected list starts at
  // removeTask.
  windowManager->Clear();
  ASSERT_TRUE(ToWindow(2, "close", {}));
  Sync();
  EXPECT_EQ(MapTasks(), (std::vector<int>{1}));
  ASSERT_TRUE(compositor->ActivateWindows(AppId(1), ""));
  Sync();
  EXPECT_EQ(MapTasks(), (std::vector<int>{1, 3}));
  EXPECT_EQ(Window(3)->GetState(), 2);
  ASSERT_TRUE(ToWindow(1, "bounds_changed", Bounds(10, 10, 300, 200, 5)));
  Sync();
  EXPECT_TRUE(Window(1)->IsResizeable());
  ASSERT_TRUE(DescribeDisplay(1024, 768, 1.0));
  Sync();
  EXPECT_EQ(windowManager->Reports(), (Strings{
                                          "removeTask(2:Two)",
                                          "onTaskActivated(1:One)",
                                          "onActivationChanged(1:One, -1:)",
                                          "onTaskBoundsChanged(1:One, [10,10,310,210])",
                                          "onDisplayInfoChanged(1024, 768, 1, [0,0,0,0])",
                                          "onDisplayInfoChanged(1024, 768, 1, [0,0,0,0])",
                                      }));
  // Removes the callback before teardown, so no later report calls back into the service.
  windowManager->SetOnReport(nullptr);
}

// The reports Android receives for a scripted session on the host: the display, two windows,
// a move, a resize drag, a snap, activation, a close and the task's removal.
TEST_F(KelDisplayTest, ReportsOfAScriptedHostSession) {
  // Restarts without an announced display, so the first report comes from DescribeDisplay and is
  // the display alone, with no insets yet.
  TearDown();
  HostCompositorOptions options;
  options.announce_display = false;
  Start(options);
  RegisterWindowManager();
  ASSERT_TRUE(DescribeDisplay(1920, 1080, 1.25));
  ASSERT_TRUE(Insets(0, 0, 0, 48));
  Sync();
  Batch({{.id = 11, .name = "Gallery", .bounds = {40, 40, 840, 640}, .resizeable = true},
         {.id = 12, .name = "Notes", .bounds = {900, 100, 1500, 700}}});
  ASSERT_TRUE(compositor->ActivateWindows(AppId(12), ""));
  // Bounds appear to take x, y, width and height: 60,80 with 800x600 is reported as
  // [60,80,860,680].
  ASSERT_TRUE(ToWindow(11, "bounds_changed", Bounds(60, 80, 800, 600, 1)));
  ASSERT_TRUE(compositor->ActivateWindows(AppId(11), AppId(12)));
  ASSERT_TRUE(ToWindow(11, "drag_started", {WireArg::Uint(5)}));
  ASSERT_TRUE(ToWindow(11, "bounds_changed", Bounds(60, 80, 900, 600, 2)));
  // The drag between drag_started and drag_finished yields only one bounds report for task 11.
  ASSERT_TRUE(
      ToWindow(11, "drag_finished", {WireArg::Int(1000), WireArg::Int(300), WireArg::Int(0)}));
  // 960 wide from x 960 gives a right edge of 1920, the display's width.
  ASSERT_TRUE(ToWindow(12, "bounds_changed", Bounds(960, 0, 960, 1032, 4)));
  // The close is reported as removeTask(12:Notes) before any batch drops task 12.
  ASSERT_TRUE(ToWindow(12, "close", {}));
  Sync();
  // The batch drops task 12; activating 11 with no previous app id then reports -1 as the one it
  // replaced.
  Batch({{.id = 11, .name = "Gallery", .resizeable = true}});
  ASSERT_TRUE(compositor->ActivateWindows(AppId(11), ""));
  Sync();
  EXPECT_EQ(windowManager->Reports(), (Strings{
                                          "onDisplayInfoChanged(1920, 1080, 1.25, [0,0,0,0])",
                                          "onDisplayInfoChanged(1920, 1080, 1.25, [0,0,0,48])",
                                          "onTaskActivated(12:Notes)",
                                          "onActivationChanged(12:Notes, -1:)",
                                          "onTaskBoundsChanged(11:Gallery, [60,80,860,680])",
                                          "onTaskActivated(11:Gallery)",
                                          "onActivationChanged(11:Gallery, 12:Notes)",
                                          "onTaskBoundsChanged(11:Gallery, [60,80,1000,680])",
                                          "onTaskBoundsChanged(12:Notes, [960,0,1920,1032])",
                                          "removeTask(12:Notes)",
                                          "onTaskActivated(11:Gallery)",
                                          "onActivationChanged(11:Gallery, -1:)",
                                      }));
}

}  // namespace
}  // namespace peloos
