#pragma once

// Windows of a platform connected to the reference compositor, and layers and frames as the
// composer module hands them over: what the layer processor tests drive processors with.

#include <gtest/gtest.h>
#include <hardware/hwcomposer.h>

#include <memory>
#include <string>
#include <vector>

#include "graphic_buffer.h"
#include "host_compositor.h"
#include "layer_processor.h"
#include "platform_fixture.h"
#include "rect.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace peloos {

inline constexpr const char* kProcessorTag = "kel_layer_processor";

// An overlay layer showing buffer's crop at frame (display coordinates).
hwc_layer_1_t Overlay(const kel::testing::GraphicBuffer& buffer, hwc_rect_t crop, hwc_rect_t frame);
// A background layer of this colour and plane alpha at frame.
hwc_layer_1_t Background(hwc_color_t color, uint8_t alpha, hwc_rect_t frame);

class LayerFixture : public PlatformFixture {
 protected:
  // A 160 x 120 output.
  static kel::testing::HostCompositorOptions SmallDisplay();

  void SetUp() override { Start(SmallDisplay()); }
  void TearDown() override;

  // A window of the task at these bounds, made as the display service makes one (with a
  // LayerProcessor); the compositor has it when this returns.
  std::shared_ptr<WaylandWindow> MakeWindow(int taskId, const std::string& name,
                                            graphics::Rect bounds);
  static LayerProcessor& Processor(const std::shared_ptr<WaylandWindow>& window);
  // One frame: process() for each layer, then processDone() once per layer, then a round trip.
  void Frame(const std::shared_ptr<WaylandWindow>& window, std::vector<hwc_layer_1_t> layers);

  // A graphic buffer holding this picture.
  static std::unique_ptr<kel::testing::GraphicBuffer> Picture(
      uint32_t id, const kel::testing::Image& picture, uint32_t format = kel::testing::kXrgb8888);

  std::vector<std::shared_ptr<WaylandWindow>> windows;
};

}  // namespace peloos
