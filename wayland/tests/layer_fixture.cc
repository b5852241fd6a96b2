#include "layer_fixture.h"

#include <stdlib.h>

#include <cstring>

#include "platform_sync.h"
#include "test_window.h"

namespace peloos {

using kel::testing::GraphicBuffer;
using kel::testing::HostCompositor;
using kel::testing::HostCompositorOptions;
using kel::testing::Image;
using kel::testing::Request;

hwc_layer_1_t Overlay(const GraphicBuffer& buffer, hwc_rect_t crop, hwc_rect_t frame) {
  hwc_layer_1_t layer;
  memset(&layer, 0, sizeof(layer));
  strncpy(layer.name, "KelLayer-1#test#0", sizeof(layer.name) - 1);
  layer.compositionType = HWC_OVERLAY;
  layer.handle = buffer.handle();
  layer.sourceCropi = crop;
  layer.displayFrame = frame;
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

void LayerFixture::Start(HostCompositorOptions options) {
  compositor = std::make_unique<HostCompositor>(options);
  ASSERT_GE(compositor->ExportClientSocket(), 0);
  platform = std::make_unique<WaylandPlatform>();
  ASSERT_TRUE(platform->IsConnected());
  Sync();
}

void LayerFixture::TearDown() {
  windows.clear();
  platform.reset();
  compositor.reset();
  unsetenv("WAYLAND_SOCKET");
}

void LayerFixture::Sync() {
  ASSERT_TRUE(kel::testing::SyncPlatform(*platform, *compositor, log, markers_));
}

std::shared_ptr<WaylandWindow> LayerFixture::MakeWindow(int taskId, const std::string& name,
                                                        graphics::Rect bounds) {
  std::shared_ptr<WaylandWindow> window = MakeTestWindow(*platform, taskId, name, bounds);
  windows.push_back(window);
  Sync();
  return window;
}

LayerProcessor& LayerFixture::Processor(const std::shared_ptr<WaylandWindow>& window) {
  return static_cast<LayerProcessor&>(*window->layerProcessor);
}

void LayerFixture::Frame(const std::shared_ptr<WaylandWindow>& window,
                         std::vector<hwc_layer_1_t> layers) {
  for (hwc_layer_1_t& layer : layers) window->layerProcessor->process(&layer);
  for (size_t i = 0; i < layers.size(); ++i) window->layerProcessor->processDone();
  Sync();
}

std::vector<Request> LayerFixture::Sent(uint64_t after) const {
  std::vector<Request> sent;
  for (Request& r : compositor->RequestsAfter(after)) {
    if (r.interface != "wl_display") sent.push_back(std::move(r));
  }
  return sent;
}

std::vector<std::string> LayerFixture::SentNames(uint64_t after) const {
  std::vector<std::string> names;
  for (const Request& r : Sent(after)) names.push_back(r.interface + "." + r.name);
  return names;
}

size_t LayerFixture::CountSent(uint64_t after, const std::string& interface,
                               const std::string& name) const {
  size_t n = 0;
  for (const Request& r : Sent(after)) n += r.Is(interface, name);
  return n;
}

std::unique_ptr<GraphicBuffer> LayerFixture::Picture(uint32_t id, const Image& picture,
                                                     uint32_t format) {
  auto buffer = GraphicBuffer::Create(
      {.id = id, .width = picture.width, .height = picture.height, .format = format});
  EXPECT_TRUE(buffer && buffer->Fill(picture));
  return buffer;
}

}  // namespace peloos
