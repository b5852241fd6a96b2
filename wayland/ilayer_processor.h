#pragma once

// The per-window layer processor as the window and the composer module see it: process() for
// each of the task's layers in a frame, processDone() once the frame's layers are in, release()
// when the window goes. It also holds the state every processor shares.

#include <hardware/hwcomposer.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

namespace peloos {

class WaylandWindow;
struct SubSurface;

class ILayerProcessor {
 public:
  virtual ~ILayerProcessor();
  virtual void process(hwc_layer_1* layer);
  virtual void processOverlay(hwc_layer_1* layer);
  virtual void processBackground(hwc_layer_1* layer);
  virtual void processDone();
  virtual void release();

  // A layer was shown since the last processDone().
  bool hasContent = false;
  // Layers shown since the last processDone(): where the next layer looks for its sub-surface.
  uint32_t layerIndex = 0;
  // Guards everything below and every buffer's state; the buffer release handlers take it too.
  std::mutex lock;
  // One per shown layer, in the order the layers were shown.
  std::vector<std::shared_ptr<SubSurface>> subSurfaces;
  // Set by the window's creator once the window exists; cleared by release().
  std::weak_ptr<WaylandWindow> window;
};

}  // namespace peloos
