// kel-window-demo: Android's window set on the host desktop, driven through wayland.kel's display
// service by a scripted window manager, on the reference compositor running in this process.
// The host describes its display, the window manager asks for three tasks' windows, their layers
// are shown through the windows' layer processors, then the host moves one window, resizes
// another by dragging its right edge, snaps the third to the left, makes the first active (and
// raises it) and closes the third; the window manager hears of each, and its next batch leaves the
// closed task out. Every report is printed as it arrives; the output is drawn before and after.
//   kel-window-demo --out DIR          pictures windows-1.png (made), windows-2.png (moved,
//                                      resized, snapped) and windows-3.png (one closed), and the
//                                      compositor's record of requests, in DIR
//   kel-window-demo --life             one window's life only (made, moved, activated, closed,
//                                      removed); with WAYLAND_DEBUG=client its requests and
//                                      events go to stderr

#include <stdio.h>
#include <stdlib.h>
#include <vendor/kel/display/1.0/IKelDisplay.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "demo_tasks.h"
#include "host_compositor.h"
#include "platform_sync.h"
#include "recording_window_manager.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace {

using kel::testing::HostCompositor;
using kel::testing::WireArg;
using peloos::graphics::Rect;

constexpr int kWidth = 960;
constexpr int kHeight = 540;

// What the demo's Android keeps: each task's bounds as the window manager last heard them.
struct Android {
  std::mutex mu;
  std::map<int, Rect> bounds;
  std::map<int, std::string> names;
  std::vector<int> closed;
};

class Session {
 public:
  Session() {
    kel::testing::HostCompositorOptions options;
    options.display_width = kWidth;
    options.display_height = kHeight;
    options.announce_display = false;  // the script describes it
    compositor_ = std::make_unique<HostCompositor>(options);
    compositor_->ExportClientSocket();
    platform_ = std::make_unique<peloos::WaylandPlatform>();
    display_ = vendor::kel::display::V1_0::IKelDisplay::getService("default");
    windowManager_ = new peloos::RecordingWindowManager();
    windowManager_->SetOnReport([this](const std::string& report) { OnReport(report); });
  }
  ~Session() {
    display_.clear();
    platform_.reset();
    compositor_.reset();
  }
  bool ok() const { return platform_->IsConnected() && display_ != nullptr; }

  void Step(const char* what) {
    Sync();
    printf("\n--- %s\n", what);
    fflush(stdout);
  }
  // Everything sent so far has been handled on both sides.
  void Sync() { kel::testing::SyncPlatform(*platform_, *compositor_, log_, marker_); }

  void RegisterWindowManager() { display_->setWindowManager(windowManager_); }
  void DescribeDisplay() {
    // The platform's binds may still be on their way: the compositor knows its objects after a
    // round trip.
    Sync();
    const uint32_t shell = compositor_->BoundObject("zcr_remote_shell_v2");
    compositor_->SendEvent(
        shell, "display_info",
        {WireArg::Uint(0), WireArg::Uint(1), WireArg::Int(kWidth), WireArg::Int(kHeight),
         WireArg::Fixed(1.0), WireArg::Int(1), WireArg::Array({})});
    const auto outputs = compositor_->Requests("zcr_remote_shell_v2", "get_remote_output");
    if (outputs.empty()) return;
    compositor_->SendEvent(outputs.back().args[0].Id(), "insets",
                           {WireArg::Int(0), WireArg::Int(0), WireArg::Int(0), WireArg::Int(24)});
  }
  // Android's batch: every task it has that the host did not close.
  void Batch() {
    std::map<int, Rect> bounds;
    std::map<int, std::string> names;
    {
      std::lock_guard<std::mutex> lock(android_.mu);
      for (int task : android_.closed) {
        android_.bounds.erase(task);
        android_.names.erase(task);
      }
      android_.closed.clear();
      bounds = android_.bounds;
      names = android_.names;
    }
    for (const auto& [task, r] : bounds) {
      display_->updateWindowState(task, 0, names[task], names[task], r.left, r.top, r.right,
                                  r.bottom, task == 11, 1);
      printf("android: updateWindowState(%d, \"%s\", [%d,%d,%d,%d])\n", task, names[task].c_str(),
             r.left, r.top, r.right, r.bottom);
    }
    display_->updateWindowStateDone();
    printf("android: updateWindowStateDone() with %zu windows\n", bounds.size());
  }
  void AddTask(int task, const std::string& name, const Rect& bounds) {
    std::lock_guard<std::mutex> lock(android_.mu);
    android_.bounds[task] = bounds;
    android_.names[task] = name;
  }
  void Frames(int count) {
    std::map<int, Rect> bounds;
    {
      std::lock_guard<std::mutex> lock(android_.mu);
      bounds = android_.bounds;
    }
    for (int n = 0; n < count; ++n) kel::demo::ShowFrame(*platform_, layers_, bounds, n);
  }
  bool InitLayers() { return layers_.Init(); }

  // The host's side.
  void Host(const char* what, int task, const std::string& event,
            const std::vector<WireArg>& args) {
    printf("host: %s (%s to task %d's window)\n", what, event.c_str(), task);
    compositor_->SendToWindow("ostrel.kel." + std::to_string(task), event, args);
    Sync();  // its reports are printed before the next step
  }
  void Activate(int gained, int lost) {
    if (lost) {
      printf("host: task %d's window becomes active, task %d's is no longer\n", gained, lost);
    } else {
      printf("host: task %d's window becomes active\n", gained);
    }
    compositor_->ActivateWindows("ostrel.kel." + std::to_string(gained),
                                 lost ? "ostrel.kel." + std::to_string(lost) : "");
    Sync();
  }
  static std::vector<WireArg> Bounds(int x, int y, int w, int h, uint32_t reason) {
    return {WireArg::Uint(0), WireArg::Uint(1), WireArg::Int(x),      WireArg::Int(y),
            WireArg::Int(w),  WireArg::Int(h),  WireArg::Uint(reason)};
  }

  bool Render(const std::string& path) {
    Sync();
    const bool ok = compositor_->RenderPng(path);
    printf("compositor: drew %s\n", path.c_str());
    return ok;
  }
  bool WriteRecord(const std::string& path) {
    std::ofstream out(path);
    for (const kel::testing::Request& r : compositor_->Requests()) out << r.ToString() << "\n";
    return static_cast<bool>(out);
  }
  size_t Reports() const { return windowManager_->Reports().size(); }
  std::string Windows() {
    std::string text;
    std::lock_guard<std::mutex> lock(platform_->windowsLock);
    for (const auto& [task, window] : platform_->windows) {
      const Rect b = window->GetBounds();
      char line[128];
      snprintf(line, sizeof(line), "%s%d %s [%d,%d,%d,%d]", text.empty() ? "" : ", ", task,
               window->GetName().c_str(), b.left, b.top, b.right, b.bottom);
      text += line;
    }
    return text;
  }

 private:
  // Android's window manager: prints every report, follows bounds, forgets closed tasks.
  void OnReport(const std::string& report) {
    printf("window manager: %s\n", report.c_str());
    fflush(stdout);
    int task = 0, l = 0, t = 0, r = 0, b = 0;
    std::lock_guard<std::mutex> lock(android_.mu);
    if (sscanf(report.c_str(), "onTaskBoundsChanged(%d:%*[^,], [%d,%d,%d,%d])", &task, &l, &t, &r,
               &b) == 5) {
      android_.bounds[task] = {l, t, r, b};
    } else if (sscanf(report.c_str(), "removeTask(%d:", &task) == 1) {
      android_.closed.push_back(task);
    }
  }

  android::log_testing::LogCapture log_;
  uint32_t marker_ = 0;
  std::unique_ptr<HostCompositor> compositor_;
  std::unique_ptr<peloos::WaylandPlatform> platform_;
  android::sp<vendor::kel::display::V1_0::IKelDisplay> display_;
  android::sp<peloos::RecordingWindowManager> windowManager_;
  kel::demo::DemoLayers layers_;
  Android android_;
};

int Life() {
  Session s;
  if (!s.ok()) return 1;
  s.RegisterWindowManager();
  s.DescribeDisplay();
  s.Step("the window manager asks for task 21's window");
  s.AddTask(21, "Notes", {100, 80, 500, 380});
  s.Batch();
  s.Step("the host moves it, makes it active and closes it");
  s.Host("a move", 21, "bounds_changed", Session::Bounds(160, 120, 400, 300, 1));
  s.Activate(21, 0);
  s.Host("the close button", 21, "close", {});
  s.Step("the window manager removes the task");
  s.Batch();
  s.Step("done");
  printf("kel-window-demo: one window's life, %zu reports\n", s.Reports());
  return 0;
}

int Desktop(const std::string& out) {
  Session s;
  if (!s.ok() || !s.InitLayers()) return 1;
  s.Step("the window manager registers before the host has described its display");
  s.RegisterWindowManager();
  s.Step("the host describes its display and the insets of its shelf");
  s.DescribeDisplay();
  s.Step("the window manager asks for three tasks' windows; 30 frames of their layers");
  for (const kel::demo::DemoTask& t : kel::demo::DemoTasks(kWidth, kHeight)) {
    s.AddTask(t.id, t.name, t.bounds);
  }
  s.Batch();
  s.Frames(30);
  if (!s.Render(out + "/windows-1.png")) return 1;

  s.Step("the host's session");
  s.Host("Gallery dragged by its title", 11, "bounds_changed",
         Session::Bounds(60, 60, 420, 297, 1));
  s.Host("Video's right edge grabbed", 12, "drag_started", {WireArg::Uint(5)});
  s.Host("Video resized while dragging", 12, "bounds_changed",
         Session::Bounds(480, 54, 400, 270, 2));
  s.Host("Video resized while dragging", 12, "bounds_changed",
         Session::Bounds(480, 54, 360, 270, 2));
  s.Host("Video's right edge let go at x=830", 12, "drag_finished",
         {WireArg::Int(830), WireArg::Int(200), WireArg::Int(0)});
  s.Host("Widgets snapped to the left half", 13, "bounds_changed",
         Session::Bounds(0, 0, 480, 516, 3));
  s.Activate(11, 12);
  s.Step("Android lays its tasks out in their new bounds; 30 frames");
  s.Frames(30);
  if (!s.Render(out + "/windows-2.png")) return 1;
  s.Step("the host closes a window");
  s.Host("Widgets' close button", 13, "close", {});
  s.Step("the window manager's next batch, without the closed task; 30 frames");
  s.Batch();
  s.Frames(30);
  if (!s.Render(out + "/windows-3.png")) return 1;
  s.Step("done");
  printf("kel-window-demo: %zu reports to the window manager; windows now: %s\n", s.Reports(),
         s.Windows().c_str());
  s.WriteRecord(out + "/window-demo-requests.log");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  bool life = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--life") {
      life = true;
    } else {
      fprintf(stderr, "usage: %s --out DIR | --life\n", argv[0]);
      return 2;
    }
  }
  if (life) return Life();
  if (out.empty()) {
    fprintf(stderr, "usage: %s --out DIR | --life\n", argv[0]);
    return 2;
  }
  return Desktop(out);
}
