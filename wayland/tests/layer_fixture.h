#pragma once

// A platform connected to the reference compositor, windows made the way the window's creator
// makes them, and layers and frames as the composer module hands them over: what the layer
// processor tests drive processors with.

#include <gtest/gtest.h>
#include <hardware/hwcomposer.h>
#include <log/log_testing.h>

#include <memory>
#include <string>
#include <vector>

#include "graphic_buffer.h"
#include "host_compositor.h"
#include "layer_processor.h"
#include "rect.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace peloos {

inline constexpr const char* kProcessorTag = "kel_layer_processor";

// An overlay layer showing buffer's crop at frame (display coordinates).
hwc_layer_1_t Overlay(const kel::testing::GraphicBuffer& buffer, hwc_rect_t crop, hwc_rect_t frame);
// A background layer of this colour and plane alpha at frame.
hwc_layer_1_t Background(hwc_color_t color, uint8_t alpha, hwc_rect_t frame);

class LayerFixture : public ::testing::Test {
 protected:
  // A 160 x 120 output.
  static kel::testing::HostCompositorOptions SmallDisplay();

  void SetUp() override { Start(SmallDisplay()); }
  void TearDown() override;
  void Start(kel::testing::HostCompositorOptions options);
  // A round trip: the compositor has every request sent before, and the releases it sent
  // before have been handled.
  void Sync();

  // A window of the task at these bounds with a LayerProcessor, placed by its remote surface;
  // the compositor has it when this returns.
  std::shared_ptr<WaylandWindow> MakeWindow(int taskId, const std::string& name,
                                            graphics::Rect bounds);
  static LayerProcessor& Processor(const std::shared_ptr<WaylandWindow>& window);
  // One frame: process() for each layer, then processDone() once per layer, then a round trip.
  void Frame(const std::shared_ptr<WaylandWindow>& window, std::vector<hwc_layer_1_t> layers);

  // The requests the platform sent after this mark, without the round trips' own.
  uint64_t Mark() const { return compositor->LastSequence(); }
  std::vector<kel::testing::Request> Sent(uint64_t after) const;
  std::vector<std::string> SentNames(uint64_t after) const;
  size_t CountSent(uint64_t after, const std::string& interface, const std::string& name) const;

  // A graphic buffer holding this picture.
  static std::unique_ptr<kel::testing::GraphicBuffer> Picture(
      uint32_t id, const kel::testing::Image& picture, uint32_t format = kel::testing::kXrgb8888);

  android::log_testing::LogCapture log;
  std::unique_ptr<kel::testing::HostCompositor> compositor;
  std::unique_ptr<WaylandPlatform> platform;
  std::vector<std::shared_ptr<WaylandWindow>> windows;

 private:
  uint32_t markers_ = 0;
};

}  // namespace peloos
