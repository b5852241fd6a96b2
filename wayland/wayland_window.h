#pragma once

// One host window per Android task: its parent surface, its remote-surface role and the layer
// processor that shows the task's layers as sub-surfaces of the parent surface.

#include <wayland-client.h>

#include <memory>
#include <string>

#include "globals.h"
#include "ilayer_processor.h"
#include "rect.h"
#include "wayland_deleter.h"

namespace peloos {

class WaylandWindow {
 public:
  WaylandWindow(std::shared_ptr<Globals> globals, std::shared_ptr<ILayerProcessor> layerProcessor,
                std::shared_ptr<wl_display> display, int taskId, const std::string& name,
                const std::string& title, const graphics::Rect& bounds, bool resizeable, int state);
  // Destroys the remote surface, lets the layer processor drop its sub-surfaces, then the parent
  // surface, and flushes, so the compositor is left with nothing of the window.
  virtual ~WaylandWindow();
  WaylandWindow(const WaylandWindow&) = delete;
  WaylandWindow& operator=(const WaylandWindow&) = delete;

  std::shared_ptr<wl_display> display;
  std::shared_ptr<wl_surface> surface;  // the parent surface
  WaylandPtr<zcr_remote_surface_v2> remoteSurface;
  WaylandPtr<zaura_surface> auraSurface;
  std::shared_ptr<Globals> globals;
  std::shared_ptr<ILayerProcessor> layerProcessor;
  int taskId;
  std::string name;
  std::string title;
  graphics::Rect bounds;    // output coordinates
  graphics::Rect geometry;  // as the compositor last reported it
  int state;
  bool resizeable;
  int dragDirection = -1;
};

}  // namespace peloos
