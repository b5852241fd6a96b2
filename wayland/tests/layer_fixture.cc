/*
 * Builds hwc_layer_1_t layers as the composer module hands them over, and gives LayerFixture its
 * helpers: a 160 x 120 display, windows created on the platform and synced to the compositor,
 * frames driven through a window's layer processor, and graphic buffers filled with a picture.
 * Windows made here are kept in windows, and TearDown drops them before the platform fixture's own
 * teardown runs.
 */
#include "layer_fixture.h"

#include <cstring>

namespace peloos {

using kel::testing::GraphicBuffer;
using kel::testing::HostCompositor;
using kel::testing::HostCompositorOptions;
using kel::testing::Image;
using kel::testing::Request;

hwc_layer_1_t Overlay(const GraphicBuffer& buffer, hwc_rect_t crop, hwc_rect_t frame) {
  hwc_layer_1_t layer;
  // Zeroing first leaves every field not set below at zero, and since strncpy copies at most size
  // - 1 bytes the name keeps its terminating zero.
  memset(&layer, 0, sizeof(layer));
  strncpy(layer.name, "KelLayer-1#test#0", sizeof(layer.name) - 1);
  layer.compositionType = HWC_OVERLAY;
  layer.handle = buffer.handle();
  layer.sourceCropi = crop;
  layer.displayFrame = frame;
  // Both fences are -1, meaning no fence to wait on or hand back.
  layer.acquireFenceFd = -1;
  layer.releaseFenceFd = -1;
  layer.planeAlpha = 255;
  return layer;
}

hwc_layer_1_t Background(hwc_color_t color, uint8_t alpha, hwc_rect_t frame) {
  hwc_layer_1_t layer;
  memset(&layer, 0, sizeof(layer));
  strncpy(layer.name, "KelLayer-1#test#0", sizeof(layer.name) - 1);
  layer.compositionType = HWC_BACKGROUND;
  layer.backgroundColor = color;
  layer.displayFrame = frame;
  layer.acquireFenceFd = -1;
  layer.releaseFenceFd = -1;
  layer.planeAlpha = alpha;
  return layer;
}

HostCompositorOptions LayerFixture::SmallDisplay() {
  HostCompositorOptions options;
  options.display_width = 160;
  options.display_height = 120;
  return options;
}

void LayerFixture::TearDown() {
  // The windows go first, so they are destroyed before the platform they were made on is torn
  // down.
  windows.clear();
  PlatformFixture::TearDown();
}

std::shared_ptr<WaylandWindow> LayerFixture::MakeWindow(int taskId, const std::string& name,
                                                        graphics::Rect bounds) {
  std::shared_ptr<WaylandWindow> window;
  {
    // The platform's windowsLock is held only for the creation call; the round trip below runs
    // without it.
    std::lock_guard<std::mutex> lock(platform->windowsLock);
    window = platform->CreateWindow(taskId, name, name, bounds, false, 1);
  }
  EXPECT_NE(window, nullptr);
  windows.push_back(window);
  // The round trip makes sure the compositor has the new window before the caller sends frames to
  // it.
  Sync();
  return window;
}

LayerProcessor& LayerFixture::Processor(const std::shared_ptr<WaylandWindow>& window) {
  // Callers rely on the window's processor being a LayerProcessor; static_cast does not check
  // this.
  return static_cast<LayerProcessor&>(*window->layerProcessor);
}

void LayerFixture::Frame(const std::shared_ptr<WaylandWindow>& window,
                         std::vector<hwc_layer_1_t> layers) {
  for (hwc_layer_1_t& layer : layers) window->layerProcessor->process(&layer);
  // processDone runs as many times as process() did, so an empty layer list makes neither call and
  // only the round trip happens.
  for (size_t i = 0; i < layers.size(); ++i) window->layerProcessor->processDone();
  Sync();
}

std::unique_ptr<GraphicBuffer> LayerFixture::Picture(uint32_t id, const Image& picture,
                                                     uint32_t format) {
  auto buffer = GraphicBuffer::Create(
      {.id = id, .width = picture.width, .height = picture.height, .format = format});
  EXPECT_TRUE(buffer && buffer->Fill(picture));
  return buffer;
}

}  // namespace peloos
