/*
 * Turns a list of render items into an output image: RenderScene fills an opaque black canvas and
 * draws each item that has a buffer in list order, so later items land on top. Draw sizes and
 * clips the item's rectangle, then either blends a solid colour with straight alpha or samples the
 * buffer nearest-neighbour through a PixelReader. PixelReader maps every plane read-only for the
 * length of one Draw and decodes one pixel per call into premultiplied 8-bit RGBA, giving nothing
 * for unreadable buffers or bytes out of range. CanRenderFormat, PlaneCount and PlaneRows describe
 * the drawable formats and their plane layout.
 */
#include "scene_render.h"

#include <drm_fourcc.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace kel::testing {
namespace {

// A read-only mapping of one plane descriptor for the length of a render.
class Mapping {
 public:
  // The mapping stays empty, so At is always null, for a negative descriptor, a failed fstat, an
  // empty file or a failed mmap; the whole file is mapped from offset zero and plane offsets are
  // applied later through At.
  explicit Mapping(int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) return;
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const uint8_t*>(p);
    size_ = static_cast<size_t>(st.st_size);
  }
  ~Mapping() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // n bytes at this position, or null when they do not all lie inside the descriptor.
  const uint8_t* At(uint64_t pos, size_t n) const {
    // pos is tested against size_ first so size_ - pos cannot wrap; with size 100 and pos 96, n 4
    // is allowed and n 5 is not.
    if (!data_ || pos > size_ || n > size_ - pos) return nullptr;
    return data_ + pos;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

uint8_t Clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Decodes an IEEE half: exponent 0 gives subnormals as mantissa * 2^-24, exponent 31 gives
// infinity or NaN, and the rest add the hidden 1024 bit; 0x3c00 has exponent 15 and mantissa 0,
// giving 1024 * 2^-10 = 1.0.
float FromHalf(uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  float v;
  if (exponent == 0) {
    v = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    v = mantissa ? NAN : INFINITY;
  } else {
    v = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
  }
  return (h & 0x8000) ? -v : v;
}

// Maps 0..1 to 0..255 with rounding, so 0.5 becomes lround(127.5) = 128.
uint8_t UnitTo8(float v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 1) return 255;
  return static_cast<uint8_t>(std::lround(v * 255.0f));
}

// Integer BT.601 limited-range conversion; Y 235, U 128, V 128 gives (298 * 219 + 128) >> 8 = 255
// for every channel, and Y 16 gives black.
Rgba Yuv(int y, int u, int v) {
  const int c = y - 16, d = u - 128, e = v - 128;
  return Rgba{Clamp8((298 * c + 409 * e + 128) >> 8),
              Clamp8((298 * c - 100 * d - 208 * e + 128) >> 8),
              Clamp8((298 * c + 516 * d + 128) >> 8), 255};
}

// Reads four bytes as little-endian whatever the host byte order.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reads pixels of one buffer, its planes mapped.
class PixelReader {
 public:
  // The reader is unusable when any plane has a modifier other than linear or implicit linear,
  // when there are fewer planes than the format needs, or when the format is not drawable; At
  // checks this first, which also keeps Bytes from indexing past the planes.
  explicit PixelReader(const RenderBuffer& buffer) : buffer_(buffer) {
    for (const RenderPlane& p : buffer.planes) {
      if (p.modifier != DRM_FORMAT_MOD_LINEAR && p.modifier != DRM_FORMAT_MOD_INVALID) {
        readable_ = false;
      }
      // Each plane gets its own mapping, even when several planes share one descriptor.
      maps_.push_back(std::make_unique<Mapping>(p.fd));
    }
    if (static_cast<int>(buffer.planes.size()) < PlaneCount(buffer.format) ||
        !CanRenderFormat(buffer.format)) {
      readable_ = false;
    }
  }

  // The premultiplied colour at (x, y), nothing where the planes cannot be read.
  std::optional<Rgba> At(int x, int y) const {
    if (!readable_) return std::nullopt;
    switch (buffer_.format) {
      case DRM_FORMAT_XRGB8888:
      case DRM_FORMAT_ARGB8888: {
        const uint8_t* p = Bytes(0, x * 4, y, 4);
        if (!p) return std::nullopt;
        // These fourccs store bytes in memory as B, G, R, A; the X variants report opaque alpha.
        return Rgba{p[2], p[1], p[0], buffer_.format == DRM_FORMAT_ARGB8888 ? p[3] : uint8_t{255}};
      }
      case DRM_FORMAT_XBGR8888:
      case DRM_FORMAT_ABGR8888: {
        const uint8_t* p = Bytes(0, x * 4, y, 4);
        if (!p) return std::nullopt;
        return Rgba{p[0], p[1], p[2], buffer_.format == DRM_FORMAT_ABGR8888 ? p[3] : uint8_t{255}};
      }
      case DRM_FORMAT_RGB565: {
        const uint8_t* p = Bytes(0, x * 2, y, 2);
        if (!p) return std::nullopt;
        const int w = p[0] | p[1] << 8;
        const int r = w >> 11, g = (w >> 5) & 0x3f, b = w & 0x1f;
        // Bit replication fills the low bits, so red 31 becomes 248 | 7 = 255 and red 0 stays 0.
        return Rgba{static_cast<uint8_t>(r << 3 | r >> 2), static_cast<uint8_t>(g << 2 | g >> 4),
                    static_cast<uint8_t>(b << 3 | b >> 2), 255};
      }
      case DRM_FORMAT_ABGR2101010: {
        const uint8_t* p = Bytes(0, x * 4, y, 4);
        if (!p) return std::nullopt;
        const uint32_t w = Le32(p);
        auto ten = [](uint32_t v) {
          // Rounded rescale: 1023 maps to 255 and 512 to (130560 + 511) / 1023 = 128; the 2-bit
          // alpha times 85 gives 0, 85, 170 or 255.
          return static_cast<uint8_t>(((v & 0x3ff) * 255 + 511) / 1023);
        };
        return Rgba{ten(w), ten(w >> 10), ten(w >> 20), static_cast<uint8_t>((w >> 30) * 85)};
      }
      case DRM_FORMAT_ABGR16161616F: {
        const uint8_t* p = Bytes(0, x * 8, y, 8);
        if (!p) return std::nullopt;
        auto channel = [&](int i) {
          // Channels are little-endian halves in R, G, B, A order; values below 0, above 1 or NaN
          // are clamped by UnitTo8.
          return UnitTo8(FromHalf(static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8)));
        };
        return Rgba{channel(0), channel(1), channel(2), channel(3)};
      }
      case DRM_FORMAT_NV12: {
        const uint8_t* luma = Bytes(0, x, y, 1);
        // Chroma is interleaved U, V byte pairs at half resolution, so pixel 5 on row 3 reads
        // bytes 4 and 5 of chroma row 1.
        const uint8_t* chroma = Bytes(1, x / 2 * 2, y / 2, 2);
        if (!luma || !chroma) return std::nullopt;
        return Yuv(luma[0], chroma[0], chroma[1]);
      }
      case DRM_FORMAT_YVU420: {
        const uint8_t* luma = Bytes(0, x, y, 1);
        // In this format plane 1 holds V and plane 2 holds U, one byte per 2x2 block.
        const uint8_t* v = Bytes(1, x / 2, y / 2, 1);
        const uint8_t* u = Bytes(2, x / 2, y / 2, 1);
        if (!luma || !u || !v) return std::nullopt;
        return Yuv(luma[0], u[0], v[0]);
      }
      default:
        return std::nullopt;
    }
  }

 private:
  const uint8_t* Bytes(int plane, int byte_x, int row, size_t n) const {
    const RenderPlane& p = buffer_.planes[plane];
    // Offset, stride times row and column are summed in 64 bits so a large stride cannot overflow
    // before the bounds check in Mapping::At.
    return maps_[plane]->At(p.offset + static_cast<uint64_t>(p.stride) * row + byte_x, n);
  }

  const RenderBuffer& buffer_;
  std::vector<std::unique_ptr<Mapping>> maps_;
  bool readable_ = true;
};

// Source over with a premultiplied source: a 128, s 100, d 200 gives 100 + (200 * 127 + 127) / 255
// = 200; the cap keeps a channel larger than its alpha from wrapping, and the result is always
// opaque.
void BlendPremultiplied(Rgba& dst, Rgba src) {
  auto over = [&](uint8_t s, uint8_t d) {
    return static_cast<uint8_t>(std::min(255, s + (d * (255 - src.a) + 127) / 255));
  };
  dst = Rgba{over(src.r, dst.r), over(src.g, dst.g), over(src.b, dst.b), 255};
}

// Straight-alpha source over: a 255 returns s exactly, a 0 keeps d.
void BlendStraight(Rgba& dst, Rgba src) {
  auto over = [&](uint8_t s, uint8_t d) {
    return static_cast<uint8_t>((s * src.a + d * (255 - src.a) + 127) / 255);
  };
  dst = Rgba{over(src.r, dst.r), over(src.g, dst.g), over(src.b, dst.b), 255};
}

void Draw(Image& out, const RenderItem& item) {
  const RenderBuffer& buffer = *item.buffer;
  // A source rectangle counts only when both its width and height are positive; otherwise the
  // whole buffer is the source.
  const bool has_source = item.source[2] > 0 && item.source[3] > 0;
  const double sx = has_source ? item.source[0] : 0, sy = has_source ? item.source[1] : 0;
  const double sw = has_source ? item.source[2] : buffer.width;
  const double sh = has_source ? item.source[3] : buffer.height;
  // A missing or non-positive destination size falls back to the source size, truncated to whole
  // pixels.
  int32_t w = item.dst_width, h = item.dst_height;
  if (w <= 0 || h <= 0) {
    w = static_cast<int32_t>(sw);
    h = static_cast<int32_t>(sh);
  }
  if (w <= 0 || h <= 0) return;
  const int x0 = std::max(0, item.x), y0 = std::max(0, item.y);
  // The right and bottom edges are computed in 64 bits so a large position plus size cannot
  // overflow before clipping to the output.
  const int x1 = static_cast<int>(std::min<int64_t>(out.width, int64_t{item.x} + w));
  const int y1 = static_cast<int>(std::min<int64_t>(out.height, int64_t{item.y} + h));

  // Solid colours skip sampling and fill the whole clipped destination rectangle.
  if (buffer.solid) {
    const Rgba c{UnitTo8(buffer.color[0]), UnitTo8(buffer.color[1]), UnitTo8(buffer.color[2]),
                 UnitTo8(buffer.color[3])};
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x)
        BlendStraight(out.pixels[static_cast<size_t>(y) * out.width + x], c);
    }
    return;
  }

  PixelReader reader(buffer);
  for (int y = y0; y < y1; ++y) {
    // Sampling is at pixel centres: with sh 100 and h 50, output row item.y gives v = sy + 0.5 * 2
    // = sy + 1.
    const double v = sy + (y - item.y + 0.5) * sh / h;
    const int row = static_cast<int>(std::floor(v));
    // Source rows or columns outside the buffer are left undrawn rather than clamped to the edge.
    if (row < 0 || row >= buffer.height) continue;
    for (int x = x0; x < x1; ++x) {
      const double u = sx + (x - item.x + 0.5) * sw / w;
      const int col = static_cast<int>(std::floor(u));
      if (col < 0 || col >= buffer.width) continue;
      // A pixel that cannot be read leaves the output unchanged.
      if (std::optional<Rgba> c = reader.At(col, row)) {
        BlendPremultiplied(out.pixels[static_cast<size_t>(y) * out.width + x], *c);
      }
    }
  }
}

}  // namespace

bool CanRenderFormat(uint32_t format) {
  switch (format) {
    case DRM_FORMAT_XRGB8888:
    case DRM_FORMAT_ARGB8888:
    case DRM_FORMAT_XBGR8888:
    case DRM_FORMAT_ABGR8888:
    case DRM_FORMAT_RGB565:
    case DRM_FORMAT_ABGR2101010:
    case DRM_FORMAT_ABGR16161616F:
    case DRM_FORMAT_NV12:
    case DRM_FORMAT_YVU420:
      return true;
    default:
      return false;
  }
}

int PlaneCount(uint32_t format) {
  switch (format) {
    case DRM_FORMAT_NV12:
      return 2;
    case DRM_FORMAT_YVU420:
      return 3;
    default:
      return 1;
  }
}

int32_t PlaneRows(uint32_t format, int plane, int32_t height) {
  // Chroma planes of the two YUV formats have half the rows, rounded up, so height 5 gives 3.
  return plane > 0 && (format == DRM_FORMAT_NV12 || format == DRM_FORMAT_YVU420) ? (height + 1) / 2
                                                                                 : height;
}

Image RenderScene(int width, int height, const std::vector<RenderItem>& items) {
  Image out(width, height, Rgba{0, 0, 0, 255});
  for (const RenderItem& item : items) {
    if (item.buffer) Draw(out, item);
  }
  return out;
}

}  // namespace kel::testing
