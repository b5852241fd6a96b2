#define LOG_TAG "wayland.kel"

#include "wayland_window.h"

#include <log/log.h>

#include "aura-shell-client-protocol.h"
#include "remote-shell-unstable-v2-client-protocol.h"

namespace peloos {

WaylandWindow::WaylandWindow(std::shared_ptr<Globals> globals,
                             std::shared_ptr<ILayerProcessor> layerProcessor,
                             std::shared_ptr<wl_display> display, int taskId,
                             const std::string& name, const std::string& title,
                             const graphics::Rect& bounds, bool resizeable, int state)
    : display(std::move(display)),
      globals(std::move(globals)),
      layerProcessor(std::move(layerProcessor)),
      taskId(taskId),
      name(name),
      title(title),
      bounds(bounds),
      geometry(bounds),
      state(state),
      resizeable(resizeable) {
  ALOGD("[%s.%d] WaylandWindow frame=(%d,%d,%d,%d) rect=(%d,%d,%d,%d) resizeable=%d state=%d",
        name.c_str(), taskId, bounds.left, bounds.top, bounds.right, bounds.bottom,
        this->bounds.left, this->bounds.top, this->bounds.right, this->bounds.bottom, resizeable,
        state);
}

WaylandWindow::~WaylandWindow() {
  if (remoteSurface) {
    remoteSurface.reset();
    if (display) wl_display_flush(display.get());
  }
  if (layerProcessor) {
    layerProcessor->release();
    layerProcessor.reset();
  }
  surface.reset();
  // The processor's and the parent surface's destroy requests go out now, not with whatever
  // flushes the connection next.
  if (display) wl_display_flush(display.get());
  ALOGD("[%s.%d] WaylandWindow::~WaylandWindow", name.c_str(), taskId);
  auraSurface.reset();
  globals.reset();
  display.reset();
}

}  // namespace peloos
