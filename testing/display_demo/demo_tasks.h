#pragma once

// The demo's Android side: three tasks (11 Gallery, 12 Video, 13 Widgets) whose layers are
// graphic buffers (RGB and Android's two YUV layouts, each overlay cycling through three) and
// solid colours, laid out in whatever bounds a task has; and a frame as the composer module
// hands it over: every task's layers through its window's layer processor under windowsLock.

#include <hardware/hwcomposer.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graphic_buffer.h"
#include "rect.h"
#include "wayland_platform.h"

namespace kel::demo {

// Each overlay layer cycles through this many graphic buffers.
inline constexpr int kBufferVariants = 3;

struct DemoTask {
  int id;
  std::string name;
  peloos::graphics::Rect bounds;
};

// The three tasks at their first bounds on a display of this size.
std::vector<DemoTask> DemoTasks(int width, int height);

class DemoLayers {
 public:
  // False when the graphic buffers cannot be made.
  bool Init();
  // The task's layers in these bounds (display coordinates) for frame n.
  std::vector<hwc_layer_1_t> Layers(int task, const peloos::graphics::Rect& bounds, int n) const;

 private:
  std::vector<std::unique_ptr<testing::GraphicBuffer>> gradient_, bars_, stripes_, icons_;
};

// One frame: for each task in bounds, its layers through the layer processor of the task's
// window (process per layer, processDone per layer), all under windowsLock. Tasks without a
// window are skipped. Returns the number of windows shown. The release fences the layer
// processors handed out (software sync) go to releaseFences, owned by the caller; without it
// they are closed.
int ShowFrame(peloos::WaylandPlatform& platform, const DemoLayers& layers,
              const std::map<int, peloos::graphics::Rect>& bounds, int n,
              std::vector<int>* releaseFences = nullptr);

}  // namespace kel::demo
