#pragma once

// A window with a layer processor, made the way the window's creator makes one: the window
// record, its parent surface with the remote-surface role placed at the window's bounds, and the
// processor's reference to the window. For tests and benchmarks that drive layer processors.

#include <memory>
#include <string>

#include "layer_processor.h"
#include "rect.h"
#include "remote-shell-unstable-v2-client-protocol.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace peloos {

inline std::shared_ptr<WaylandWindow> MakeTestWindow(WaylandPlatform& platform, int taskId,
                                                     const std::string& name,
                                                     graphics::Rect bounds) {
  std::shared_ptr<Globals> globals = WaylandPlatform::GetSharedGlobals();
  auto processor = std::make_shared<LayerProcessor>();
  auto window = std::make_shared<WaylandWindow>(globals, processor, platform.display, taskId, name,
                                                name, bounds, false, 1);
  window->surface = MakeSharedWayland(wl_compositor_create_surface(globals->compositor.get()));
  window->remoteSurface.reset(
      zcr_remote_shell_v2_get_remote_surface(globals->remoteShell.get(), window->surface.get(), 1));
  zcr_remote_surface_v2_set_bounds_in_output(window->remoteSurface.get(), globals->output.get(),
                                             bounds.left, bounds.top, bounds.width(),
                                             bounds.height());
  wl_surface_commit(window->surface.get());
  processor->window = window;
  return window;
}

}  // namespace peloos
