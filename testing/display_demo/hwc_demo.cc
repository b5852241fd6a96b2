// kel-hwc-demo: Android's part end to end. The composer plug-in is loaded through the module
// loader and its "composer" device opened on the reference compositor (in this process, over a
// socket pair); Android's window manager registers through the display service and asks for
// three tasks' windows; at every vsync the composer hands the device one frame of named layers
// (each task's graphic buffers and colours, a "PointerLocation" overlay that follows the first
// task, the framebuffer target last). The host then moves a window, resizes one and closes one;
// the window manager follows as Android does (moves its task, removes the closed one).
//   kel-hwc-demo --out DIR [--frames-per-step N]
// Pictures of the host's output in DIR: desktop-1-start.png, desktop-2-moved.png,
// desktop-3-resized.png, desktop-4-closed.png. On stderr "kel-hwc-demo: frame N" before each
// frame (with WAYLAND_DEBUG=client the frame's requests follow it); on stdout the session and
// its summary lines ("kel-hwc-demo: ...").

#include <cutils/properties.h>
#include <hardware/hardware.h>
#include <hardware/hwcomposer.h>
#include <stdio.h>
#include <stdlib.h>
#include <vendor/kel/display/1.0/IKelDisplay.h>
#include <vendor/kel/display/1.0/IWindowManager.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_tasks.h"
#include "graphic_buffer.h"
#include "host_compositor.h"

namespace {

using kel::testing::HostCompositor;
using kel::testing::WireArg;
using peloos::graphics::Rect;
using vendor::kel::display::V1_0::IKelDisplay;
using vendor::kel::display::V1_0::IWindowManager;
using vendor::kel::display::V1_0::TaskInfo;
template <typename T>
using Return = ::android::hardware::Return<T>;

// Size of the host compositor's display; the same size is handed to DemoTasks, so the tasks' first
// bounds are laid out for this display.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// The app id the host knows a task's window by, which SendToWindow uses to address it. For
// example, task 12 gives "ostrel.kel.12".
std::string AppId(int task) { return "ostrel.kel." + std::to_string(task); }

// Android's window manager: the tasks it has and their bounds. The library's reports change
// them; the composer thread sends the next batch before its next frame.
class WindowManager : public IWindowManager {
 public:
  struct Task {
    std::string name;
    Rect bounds;
  };

  // Replaces any entry with the same id and marks the set changed, so the composer thread sends a
  // batch before its next frame.
  void Add(int id, const std::string& name, const Rect& bounds) {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_[id] = {name, bounds};
    changed_ = true;
  }
  // The tasks, and whether they changed since the last call.
  std::map<int, Task> Take(bool* changed) {
    std::lock_guard<std::mutex> lock(mu_);
    *changed = std::exchange(changed_, false);
    return tasks_;
  }
  int Reports() const { return reports_.load(); }

  Return<void> onTaskBoundsChanged(const TaskInfo& task,
                                   const vendor::kel::display::V1_0::Rect& b) override {
    // Reported before taking mu_, so printing never happens under the lock.
    Report("onTaskBoundsChanged(" + Name(task) + ", [" + std::to_string(b.left) + "," +
           std::to_string(b.top) + "," + std::to_string(b.right) + "," + std::to_string(b.bottom) +
           "])");
    std::lock_guard<std::mutex> lock(mu_);
    // Bounds for a task id not in the set are ignored and do not mark a change.
    auto it = tasks_.find(task.taskId);
    if (it != tasks_.end()) {
      it->second.bounds = {b.left, b.top, b.right, b.bottom};
      changed_ = true;
    }
    return {};
  }
  Return<bool> removeTask(const TaskInfo& task) override {
    Report("removeTask(" + Name(task) + ")");
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is only raised when something was actually erased. The OR keeps a change that was
    // already pending from an earlier report.
    changed_ = tasks_.erase(task.taskId) > 0 || changed_;
    return true;
  }
  // This and the next two reports only print and count; they leave the task set untouched.
  Return<void> onTaskActivated(const TaskInfo& task) override {
    Report("onTaskActivated(" + Name(task) + ")");
    return {};
  }
  Return<void> onActivationChanged(const TaskInfo& gained, const TaskInfo& lost) override {
    Report("onActivationChanged(" + Name(gained) + ", " + Name(lost) + ")");
    return {};
  }
  Return<void> onDisplayInfoChanged(int32_t width, int32_t height, float scale,
                                    const ::android::hardware::hidl_array<int32_t, 4>&) override {
    Report("onDisplayInfoChanged(" + std::to_string(width) + "x" + std::to_string(height) +
           ", scale " + std::to_string(scale) + ")");
    return {};
  }

 private:
  // For example, taskId 12 named "Video" gives "12:Video".
  static std::string Name(const TaskInfo& t) {
    return std::to_string(t.taskId) + ":" + std::string(t.taskName);
  }
  // The count is atomic so Reports() can read it without mu_. The flush keeps these lines in order
  // with the rest of stdout.
  void Report(const std::string& text) {
    ++reports_;
    printf("window manager: %s\n", text.c_str());
    fflush(stdout);
  }

  std::mutex mu_;
  std::map<int, Task> tasks_;
  bool changed_ = false;
  std::atomic<int> reports_{0};
};

// The composer service: one frame per vsync callback of the device.
class Composer {
 public:
  Composer(hwc_composer_device_1_t* device, ::android::sp<IKelDisplay> display,
           ::android::sp<WindowManager> windowManager)
      : device_(device), display_(std::move(display)), windowManager_(std::move(windowManager)) {
    // The device only hands back the procs pointer, so procs_ carries the Composer for the static
    // OnVsync to recover.
    procs_.self = this;
    procs_.invalidate = nullptr;
    procs_.vsync = OnVsync;
    procs_.hotplug = nullptr;
  }

  // Builds a 24x24 transparent image with a yellow cross. Rows and columns 10 to 13 are filled
  // across the whole width and height, giving a 4-pixel-wide plus at the centre.
  bool Init() {
    if (!layers_.Init()) return false;
    kel::testing::Image cross(24, 24, {0, 0, 0, 0});
    for (int i = 0; i < 24; ++i) {
      for (int w = 10; w < 14; ++w) {
        cross.Set(i, w, {255, 220, 0, 255});
        cross.Set(w, i, {255, 220, 0, 255});
      }
    }
    pointer_ = kel::testing::GraphicBuffer::Create(
        {.id = 900, .width = 24, .height = 24, .format = kel::testing::kArgb8888});
    return pointer_ && pointer_->Fill(cross);
  }

  void Start() {
    // The procs are registered before vsync is enabled, so the first callback already has a
    // target. Vsyncs that arrive before the thread starts are just counted as pending.
    device_->registerProcs(device_, &procs_);
    device_->eventControl(device_, 0, HWC_EVENT_VSYNC, 1);
    thread_ = std::thread(&Composer::Run, this);
  }
  void Stop() {
    // Vsync is switched off first so no further callbacks wake the thread. stop_ is set under mu_
    // so Run's wait predicate sees it, then the thread is joined.
    device_->eventControl(device_, 0, HWC_EVENT_VSYNC, 0);
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Blocks until n more frames have been composed.
  void WaitFrames(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The target is relative to the frames composed so far. With frames_ at 30 and n 30, it waits
    // until 60.
    const int until = frames_ + n;
    cv_.wait(lock, [&] { return frames_ >= until; });
  }
  int Frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  int Vsyncs() const { return vsyncs_.load(); }
  int Batches() const { return batches_.load(); }
  size_t LastLayerCount() const { return lastLayers_.load(); }

 private:
  // The device calls back with the hwc_procs_t pointer it was given. Since that object is a Procs,
  // the cast back reaches self.
  struct Procs : hwc_procs_t {
    Composer* self;
  };
  // Runs on the device's thread and only records the vsync and wakes Run. Composing happens on the
  // composer's own thread.
  static void OnVsync(const hwc_procs_t* procs, int /*disp*/, int64_t timestamp) {
    Composer* self = static_cast<const Procs*>(procs)->self;
    ++self->vsyncs_;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->vsyncTime_ = timestamp;
      ++self->pendingVsyncs_;
    }
    self->cv_.notify_all();
  }

  void Run() {
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || pendingVsyncs_ > 0; });
        if (stop_) return;
        // Pending vsyncs are cleared rather than decremented, so several vsyncs during a slow
        // frame lead to a single frame. This is why Vsyncs() can exceed Frames().
        pendingVsyncs_ = 0;
      }
      ComposeFrame();
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++frames_;
      }
      cv_.notify_all();
    }
  }

  void ComposeFrame() {
    bool changed = false;
    // The batch goes out before the layers are built, so the device gets the window set that
    // matches this frame's tasks.
    std::map<int, WindowManager::Task> tasks = windowManager_->Take(&changed);
    if (changed) {
      // Android's window manager sends its whole window set as one batch.
      for (const auto& [id, task] : tasks) {
        display_->updateWindowState(id, 0, task.name, task.name, task.bounds.left, task.bounds.top,
                                    task.bounds.right, task.bounds.bottom, true, 1);
      }
      display_->updateWindowStateDone();
      ++batches_;
    }
    // frame_ is only touched on the composer thread, so it needs no lock, unlike frames_.
    const int n = frame_++;
    std::vector<hwc_layer_1_t> list;
    for (const auto& [id, task] : tasks) {
      for (hwc_layer_1_t& layer : layers_.Layers(id, task.bounds, n)) {
        // The suffix is the layer's index in the final list, which makes every name in a frame
        // distinct.
        snprintf(layer.name, sizeof(layer.name), "KelLayer-%d#com.example.%s/.Main#%zu", id,
                 task.name.c_str(), list.size());
        // Composed by the GPU unless the composer takes it in prepare.
        if (layer.compositionType == HWC_OVERLAY) layer.compositionType = HWC_FRAMEBUFFER;
        list.push_back(layer);
      }
      // The map is ordered by id, so the pointer follows the lowest-numbered task. It is inserted
      // right after that task's layers, above them and below later tasks' layers.
      if (id == tasks.begin()->first) list.push_back(PointerLayer(task.bounds, n));
    }
    // The framebuffer target is always the last layer. A fence value of -1 means there is no
    // fence.
    hwc_layer_1_t target = {};
    strncpy(target.name, "FramebufferTarget", sizeof(target.name));
    target.compositionType = HWC_FRAMEBUFFER_TARGET;
    target.acquireFenceFd = target.releaseFenceFd = -1;
    list.push_back(target);

    // The contents struct ends in the hwLayers array, so the header and all layers are allocated
    // together. The size is rounded up to whole 8-byte words, which also gives 8-byte alignment
    // and zeroed fields.
    std::vector<uint64_t> storage(
        (sizeof(hwc_display_contents_1_t) + list.size() * sizeof(hwc_layer_1_t) + 7) / 8, 0);
    auto* contents = reinterpret_cast<hwc_display_contents_1_t*>(storage.data());
    contents->retireFenceFd = -1;
    contents->numHwLayers = list.size();
    std::copy(list.begin(), list.end(), contents->hwLayers);
    hwc_display_contents_1_t* displays[] = {contents};
    fprintf(stderr, "kel-hwc-demo: frame %d\n", n);
    // prepare has to come before set; prepare may rewrite compositionType in contents, though list
    // keeps the values built here.
    device_->prepare(device_, 1, displays);
    device_->set(device_, 1, displays);
    fprintf(stderr, "kel-hwc-demo: frame %d done\n", n);
    // The count includes the framebuffer target and the pointer.
    lastLayers_ = list.size();
  }

  // The pointer's crosshair circling inside the task's bounds.
  hwc_layer_1_t PointerLayer(const Rect& r, int n) const {
    hwc_layer_1_t layer = {};
    strncpy(layer.name, "PointerLocation", sizeof(layer.name));
    layer.compositionType = HWC_FRAMEBUFFER;
    layer.handle = pointer_->handle();
    layer.sourceCropi = {0, 0, 24, 24};
    // The horizontal offset is a sawtooth from -width/4 up to just under +width/4, stepping 4
    // pixels per frame. For width 600, frame 0 gives -150 and frame 50 gives 200-150 = 50.
    const int cx = r.left + r.width() / 2 + ((n * 4) % (r.width() / 2)) - r.width() / 4;
    const int cy = r.top + r.height() / 2;
    // The 24x24 frame is centred on (cx, cy) and matches the source crop, so the crosshair is not
    // scaled.
    layer.displayFrame = {cx - 12, cy - 12, cx + 12, cy + 12};
    layer.blending = HWC_BLENDING_PREMULT;
    layer.planeAlpha = 255;
    layer.acquireFenceFd = layer.releaseFenceFd = -1;
    return layer;
  }

  hwc_composer_device_1_t* device_;
  ::android::sp<IKelDisplay> display_;
  ::android::sp<WindowManager> windowManager_;
  kel::demo::DemoLayers layers_;
  std::unique_ptr<kel::testing::GraphicBuffer> pointer_;
  Procs procs_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int pendingVsyncs_ = 0;
  int64_t vsyncTime_ = 0;
  int frames_ = 0;
  int frame_ = 0;
  std::atomic<int> vsyncs_{0};
  std::atomic<int> batches_{0};
  std::atomic<size_t> lastLayers_{0};
};

constexpr uint32_t kMove = 5;
constexpr uint32_t kResize = 6;

// Builds the host's bounds_changed arguments: two unsigned values 0 and 1, then x, y, width,
// height and the reason. Width and height are sizes, so Bounds(560, 330, 600, 340) covers
// 560..1160 by 330..670.
std::vector<WireArg> Bounds(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t reason) {
  return {WireArg::Uint(0), WireArg::Uint(1), WireArg::Int(x),      WireArg::Int(y),
          WireArg::Int(w),  WireArg::Int(h),  WireArg::Uint(reason)};
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = ".";
  int framesPerStep = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--frames-per-step" && i + 1 < argc) {
      // Values below one, including an unparsable argument, become 1 frame per step.
      framesPerStep = std::max(1, atoi(argv[++i]));
    } else {
      fprintf(stderr, "usage: %s --out DIR [--frames-per-step N]\n", argv[0]);
      return 2;
    }
  }
  // Line buffering keeps stdout lines in order with the window manager's reports printed from
  // other threads.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  kel::testing::HostCompositorOptions options;
  options.display_width = kWidth;
  options.display_height = kHeight;
  options.vsync_period = std::chrono::microseconds(16667);
  HostCompositor compositor(options);
  // The host's client socket is exported before the plug-in is opened, since the plug-in connects
  // through it.
  if (compositor.ExportClientSocket() < 0) return 1;

  // Android's composer service: the plug-in through the loader, then its device.
  if (getenv("KEL_HW_MODULE_PATH") == nullptr) setenv("KEL_HW_MODULE_PATH", KEL_HW_MODULE_DIR, 1);
  // What the device's build properties say (KEL_PROPERTIES_FILE may say it instead).
  char value[PROPERTY_VALUE_MAX];
  // Properties are only set when nothing has provided them yet.
  if (property_get("ro.hardware.hwcomposer", value, nullptr) <= 0) {
    property_set("ro.hardware.hwcomposer", "kel");
  }
  if (property_get("ro.sf.lcd_density", value, nullptr) <= 0)
    property_set("ro.sf.lcd_density", "160");
  const hw_module_t* module = nullptr;
  if (hw_get_module(HWC_HARDWARE_MODULE_ID, &module) != 0) {
    fprintf(stderr, "kel-hwc-demo: no %s module in %s\n", HWC_HARDWARE_MODULE_ID,
            getenv("KEL_HW_MODULE_PATH"));
    return 1;
  }
  printf("loaded \"%s\" (id %s)\n", module->name, module->id);
  hw_device_t* common = nullptr;
  if (module->methods->open(module, HWC_HARDWARE_COMPOSER, &common) != 0) return 1;
  auto* device = reinterpret_cast<hwc_composer_device_1_t*>(common);
  // The list ends with HWC_DISPLAY_NO_ATTRIBUTE. values is filled in the same order, so values[3]
  // is DPI X and DPI Y sits unprinted in values[4].
  const uint32_t attributes[] = {HWC_DISPLAY_VSYNC_PERIOD, HWC_DISPLAY_WIDTH,
                                 HWC_DISPLAY_HEIGHT,       HWC_DISPLAY_DPI_X,
                                 HWC_DISPLAY_DPI_Y,        HWC_DISPLAY_NO_ATTRIBUTE};
  int32_t values[5] = {};
  device->getDisplayAttributes(device, 0, 0, attributes, values);
  printf("display 0: %dx%d, vsync every %d ns, %d dots per 1000 inches\n", values[1], values[2],
         values[0], values[3]);

  // Android's window manager.
  ::android::sp<IKelDisplay> display = IKelDisplay::getService("default");
  if (!display) return 1;
  ::android::sp<WindowManager> windowManager = new WindowManager();
  // The window manager is set before any task exists. Add only marks the set changed, so the first
  // batch goes out with the first frame.
  display->setWindowManager(windowManager);
  for (const kel::demo::DemoTask& t : kel::demo::DemoTasks(kWidth, kHeight)) {
    windowManager->Add(t.id, t.name, t.bounds);
  }

  Composer composer(device, display, windowManager);
  // Init makes the buffers before Start enables vsync, so the first frame already has layers.
  if (!composer.Init()) return 1;
  composer.Start();

  auto picture = [&](const std::string& name, const std::string& what) {
    // Waits whole frames after the preceding host event, giving the reports, the next batch and
    // new frames time to reach the host before the picture.
    composer.WaitFrames(framesPerStep);
    const std::string path = out + "/" + name;
    if (!compositor.RenderPng(path)) {
      fprintf(stderr, "kel-hwc-demo: cannot write %s\n", path.c_str());
      return false;
    }
    printf("picture %s: %s\n", path.c_str(), what.c_str());
    return true;
  };
  auto host = [&](int task, const std::string& event, const std::vector<WireArg>& args,
                  const std::string& what) {
    printf("\n--- the host: %s\n", what.c_str());
    compositor.SendToWindow(AppId(task), event, args);
  };

  // Once a picture fails, the && skips the later pictures, but the host events are still sent.
  bool ok = picture("desktop-1-start.png", "three tasks in their windows");
  host(12, "bounds_changed", Bounds(560, 330, 600, 340, kMove), "moves Video's window down");
  ok = ok && picture("desktop-2-moved.png", "Video moved");
  host(11, "bounds_changed", Bounds(40, 36, 460, 640, kResize), "resizes Gallery's window");
  ok = ok && picture("desktop-3-resized.png", "Gallery resized");
  host(13, "close", {}, "closes Widgets' window");
  ok = ok && picture("desktop-4-closed.png", "Widgets closed and removed");

  // Stopping first makes the counts below final.
  composer.Stop();
  const int frames = composer.Frames();
  const size_t layers = composer.LastLayerCount();
  printf(
      "kel-hwc-demo: %d frames composed at %d vsync callbacks, %d window batches, "
      "%d window-manager reports; last frame %zu layers\n",
      frames, composer.Vsyncs(), composer.Batches(), windowManager->Reports(), layers);
  printf("kel-hwc-demo: windows left on the host: %zu\n", [&] {
    size_t n = 0;
    // Each surface that is a window adds 1.
    for (const auto& s : compositor.GetScene().surfaces) n += s.window;
    return n;
  }());
  // The display service is released before the device is closed; by now the composer thread no
  // longer uses the device.
  display.clear();
  common->close(common);
  return ok ? 0 : 1;
}
