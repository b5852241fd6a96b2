#pragma once

// Draws what the reference compositor shows: surfaces in paint order, each cropped and scaled by
// its viewport, over an opaque black output.
//
// Pixel rules (tests compute their expected pictures from these):
// - Sampling is nearest-neighbour: output pixel i of a surface shown w wide from a source of
//   width sw starting at sx takes buffer column floor(sx + (i + 0.5) * sw / w); rows alike.
//   Source pixels outside the buffer are not drawn.
// - Without a destination size the surface is the source size (or the buffer's, without a
//   source).
// - Buffers hold premultiplied alpha (the Wayland convention):
//   out = src + (dst * (255 - a) + 127) / 255, capped at 255.
// - Solid colours are straight alpha with channels c and a scaled to 0..255 and rounded:
//   out = (c * a + dst * (255 - a) + 127) / 255. The viewport source does not matter for them.
// - YUV (NV12, YVU420; chroma halved in both directions, sampled at the pixel's chroma site) is
//   BT.601 limited range: C = Y - 16, D = U - 128, E = V - 128,
//   R = (298C + 409E + 128) >> 8, G = (298C - 100D - 208E + 128) >> 8, B = (298C + 516D + 128) >>
//   8, each clamped to 0..255.
// - 8-bit expansions: RGB565 by bit replication; 10-bit channels as (v * 255 + 511) / 1023, the
//   2-bit alpha times 85; half floats clamped to 0..1 and rounded after scaling by 255.
// - Only linear buffers are drawn (modifier 0, or the "invalid" modifier meaning implicit linear).

#include <array>
#include <cstdint>
#include <vector>

#include "image.h"

namespace kel::testing {

struct RenderPlane {
  int fd = -1;  // borrowed
  uint32_t offset = 0;
  uint32_t stride = 0;
  uint64_t modifier = 0;
};

struct RenderBuffer {
  bool solid = false;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t format = 0;  // DRM fourcc
  std::vector<RenderPlane> planes;
  std::array<float, 4> color = {0, 0, 0, 0};  // solid: r, g, b, a in 0..1
};

struct RenderItem {
  const RenderBuffer* buffer = nullptr;
  int32_t x = 0;  // the surface's top left on the output
  int32_t y = 0;
  std::array<double, 4> source = {-1, -1, -1, -1};  // viewport source x, y, w, h; -1: unset
  int32_t dst_width = -1;                           // viewport destination; -1: unset
  int32_t dst_height = -1;
};

// The DRM fourcc formats RenderScene can draw.
bool CanRenderFormat(uint32_t format);
// Planes a buffer of this format has (1 for formats it does not know).
int PlaneCount(uint32_t format);
// Rows a plane of a buffer of this height has.
int32_t PlaneRows(uint32_t format, int plane, int32_t height);

Image RenderScene(int width, int height, const std::vector<RenderItem>& items);

}  // namespace kel::testing
