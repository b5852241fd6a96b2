// Batches that make and drop windows on a service thread while the compositor floods the windows
// with bounds, activation and close events from its own. Nothing may crash, race, deadlock, or
// report an event for another task than the one it was sent to; at the end the platform, the
// observers and the compositor hold exactly the last batch. KEL_CHURN_BATCHES sets the number of
// batches (500 unless set).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "display_fixture.h"
#include "platform_sync.h"

namespace peloos {
namespace {

using kel::testing::WireArg;

constexpr int kTasks = 8;

class KelDisplayChurnTest : public DisplayFixture {};

// A bounds event for task t says so: its x is t * 1000 plus something.
int TaskOfX(int x) { return x / 1000; }

TEST_F(KelDisplayChurnTest, BatchesAndAFloodOfEvents) {
  const char* env = getenv("KEL_CHURN_BATCHES");
  const int batches = env ? atoi(env) : 500;
  RegisterWindowManager();

  std::atomic<bool> flooding{true};
  // Events sent; each batch waits for a few more, so events land on every batch's windows.
  std::mutex mu;
  std::condition_variable more;
  int sent = 0;
  std::thread flood([&] {
    std::mt19937 random(7);
    // A round trip now and then keeps the flood within what the display thread can take (a
    // compositor drops a client that lets its events pile up); its markers are its own.
    uint32_t markers = 500000;
    for (int n = 0; flooding; ++n) {
      if (n % 16 == 15) kel::testing::SyncPlatform(*platform, *compositor, log, markers);
      const int task = 1 + static_cast<int>(random() % kTasks);
      const int other = 1 + static_cast<int>(random() % kTasks);
      bool ok = false;
      switch (random() % 6) {
        case 0:
        case 1:
        case 2:
          ok = ToWindow(task, "bounds_changed",
                        Bounds(task * 1000 + static_cast<int>(random() % 500), 10, 200, 100,
                               1 + static_cast<uint32_t>(random() % 8)));
          break;
        case 3:
          ok = compositor->ActivateWindows(AppId(task), random() % 2 ? AppId(other) : "");
          break;
        case 4:
          ok = ToWindow(task, "close", {});
          break;
        case 5:
          ok = ToWindow(task, "drag_started", {WireArg::Uint(5)}) &&
               ToWindow(task, "drag_finished",
                        {WireArg::Int(task * 1000 + 900), WireArg::Int(0), WireArg::Int(0)});
          break;
      }
      std::lock_guard<std::mutex> lock(mu);
      sent += ok ? 1 : 0;
      more.notify_all();
    }
  });

  std::mt19937 random(11);
  for (int b = 0; b < batches; ++b) {
    bool windows = false;
    for (int task = 1; task <= kTasks; ++task) {
      if (random() % 2) continue;
      windows = true;
      const int32_t x = task * 1000;
      display->updateWindowState(task, 0, "Task" + std::to_string(task), "title", x, 0, x + 200,
                                 100, random() % 2, 1 + random() % 4);
    }
    display->updateWindowStateDone();
    if (b % 50 == 0) display->onTaskMovedToBack(1 + random() % kTasks);
    if (!windows) continue;
    std::unique_lock<std::mutex> lock(mu);
    const int before = sent;
    ASSERT_TRUE(more.wait_for(lock, std::chrono::seconds(10), [&] { return sent >= before + 3; }));
  }
  flooding = false;
  flood.join();
  Batch({{.id = 1, .name = "Task1", .bounds = {1000, 0, 1200, 100}},
         {.id = 2, .name = "Task2", .bounds = {2000, 0, 2200, 100}},
         {.id = 3, .name = "Task3", .bounds = {3000, 0, 3200, 100}}});

  EXPECT_EQ(MapTasks(), (std::vector<int>{1, 2, 3}));
  {
    std::lock_guard<std::mutex> lock(platform->observersLock);
    EXPECT_EQ(platform->observers.size(), 3u);
  }
  std::multiset<std::string> shown;
  for (const auto& s : compositor->GetScene().surfaces) {
    if (s.window) shown.insert(s.app_id);
  }
  EXPECT_EQ(shown, (std::multiset<std::string>{AppId(1), AppId(2), AppId(3)}));
  // Every bounds report names the task its event was sent to.
  size_t bounds_reports = 0;
  for (const std::string& report : windowManager->Reports()) {
    int task = 0, left = 0;
    if (sscanf(report.c_str(), "onTaskBoundsChanged(%d:Task%*d, [%d,", &task, &left) == 2) {
      ++bounds_reports;
      EXPECT_EQ(TaskOfX(left), task) << report;
    }
  }
  EXPECT_GT(bounds_reports, 0u);
  EXPECT_EQ(log.Count("wayland.kel", 6, "WaylandWindow init failed."), 0u);
}

}  // namespace
}  // namespace peloos
