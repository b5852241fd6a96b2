/*
 * Builds test graphic buffers: Create sizes one plane for RGB formats, two for NV12 and three for
 * YV12, places them in a memfd mapped read-write, hands out one duplicate descriptor per plane
 * inside a native handle, and writes the layout into that handle's data words. Fill and FillYuv
 * then write pixels through the mapping row by row, using the padded strides that Create computed,
 * so they need a buffer Create returned. The destructor releases the handle, the duplicates, the
 * mapping and the memfd, in that order.
 */
#include "graphic_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kel::testing {
namespace {

// Rounds v up to a multiple of a, e.g. Align(100, 64) = 163 / 64 * 64 = 128, while Align(128, 64)
// stays 128.
constexpr uint32_t Align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Bytes per pixel of the single-plane formats; formats the helper does not know are laid out
// as four bytes a pixel, so a handle can still be made for them.
uint32_t BytesPerPixel(uint32_t format) {
  switch (format) {
    case kRgb565:
      return 2;
    case kAbgr16161616f:
      return 8;
    default:
      return 4;
  }
}

bool IsNv12(uint32_t format) { return format == kNv12 || format == kAndroidNv12; }
bool IsYv12(uint32_t format) { return format == kYvu420 || format == kAndroidYv12; }

// Rebiases the float exponent from 127 to 15. Too large gives infinity, and too small gives signed
// zero. Between those, the mantissa is shifted into a subnormal with its implicit bit. The dropped
// top bit rounds up, and in the normal case the carry may reach the exponent. Example: 1.0f has
// exponent 15 and mantissa 0, giving 0x3c00.
uint16_t ToHalf(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof(bits));
  const uint32_t sign = (bits >> 16) & 0x8000;
  const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xff) - 127 + 15;
  uint32_t mantissa = bits & 0x7fffff;
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7c00);
  if (exponent <= 0) {
    if (exponent < -10) return static_cast<uint16_t>(sign);
    mantissa |= 0x800000;
    const uint32_t shift = static_cast<uint32_t>(14 - exponent);
    uint32_t half = mantissa >> shift;
    if ((mantissa >> (shift - 1)) & 1) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = sign | static_cast<uint32_t>(exponent) << 10 | mantissa >> 13;
  if (mantissa & 0x1000) ++half;
  return static_cast<uint16_t>(half);
}

// Little-endian byte order whatever the host's, as the handle and pixel layouts expect.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::unique_ptr<GraphicBuffer> GraphicBuffer::Create(const Options& options) {
  if (options.width <= 0 || options.height <= 0 || options.handle_words < 0) return nullptr;
  std::unique_ptr<GraphicBuffer> buffer(new GraphicBuffer(options));
  const uint32_t w = static_cast<uint32_t>(options.width);
  const uint32_t h = static_cast<uint32_t>(options.height);
  // Chroma sizes round up, so a 5x3 picture has 3x2 chroma samples.
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  auto& planes = buffer->planes_;
  // Rows are padded to 64 bytes, so a reader that ignores the stride sees the wrong picture.
  if (IsNv12(options.format)) {
    // An NV12 chroma row holds cw U, V pairs, so width 100 gives 100 chroma bytes, padded to a
    // 128-byte stride.
    planes = {{0, Align(w, 64), h}, {0, Align(cw * 2, 64), ch}};
  } else if (IsYv12(options.format)) {
    planes = {{0, Align(w, 64), h}, {0, Align(cw, 64), ch}, {0, Align(cw, 64), ch}};
  } else {
    planes = {{0, Align(w * BytesPerPixel(options.format), 64), h}};
  }
  // Plane 0 starts exactly at first_offset; later planes start at the next 64-byte boundary. For
  // NV12 100x10 from offset 0, plane 0 ends at 128 * 10 = 1280, where plane 1 begins.
  uint32_t end = options.first_offset;
  for (size_t i = 0; i < planes.size(); ++i) {
    planes[i].offset = i == 0 ? end : Align(end, 64);
    end = planes[i].offset + planes[i].stride * planes[i].rows;
  }
  buffer->size_ = end;

  buffer->fd_ = memfd_create("kel-graphic-buffer", MFD_CLOEXEC);
  // Returning nullptr deletes the half-made buffer, whose destructor closes whatever was already
  // opened.
  if (buffer->fd_ < 0 || ftruncate(buffer->fd_, static_cast<off_t>(buffer->size_)) != 0) {
    return nullptr;
  }
  void* map = mmap(nullptr, buffer->size_, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->fd_, 0);
  if (map == MAP_FAILED) return nullptr;
  buffer->map_ = static_cast<uint8_t*>(map);

  // The descriptor count is capped by handle_words, so a short handle still has a valid header;
  // the remaining words are integers.
  const int fds = std::min(static_cast<int>(planes.size()), options.handle_words);
  for (int i = 0; i < fds; ++i) {
    const int fd = dup(buffer->fd_);
    if (fd < 0) return nullptr;
    buffer->plane_fds_.push_back(fd);
  }
  buffer->handle_ = native_handle_create(fds, options.handle_words - fds);
  if (!buffer->handle_) return nullptr;

  int* data = buffer->handle_->data;
  const int words = options.handle_words;
  // Byte offsets count from the handle's start, and data[0] sits after the 12-byte header. Offset
  // 128 thus lands in data[29], the last of 30 words. Words past the handle's end are dropped,
  // which is how short handles lose part of the layout.
  auto word = [&](size_t byte_offset, uint32_t value) {
    const size_t index = (byte_offset - 12) / 4;
    if (index < static_cast<size_t>(words)) memcpy(&data[index], &value, sizeof(value));
  };
  // Slots without a plane hold -1.
  for (int slot = 0; slot < 5; ++slot) {
    word(12 + 4 * slot, static_cast<uint32_t>(slot < fds ? buffer->plane_fds_[slot] : -1));
  }
  for (size_t i = 0; i < planes.size(); ++i) {
    word(32 + 4 * i, planes[i].stride);
    word(48 + 4 * i, planes[i].offset);
  }
  word(80, options.id);
  word(84, w);
  word(88, h);
  word(92, options.format);
  // Low word first, then the high word.
  word(96, static_cast<uint32_t>(options.modifier));
  word(100, static_cast<uint32_t>(options.modifier >> 32));
  word(128, static_cast<uint32_t>(planes.size()));
  return buffer;
}

GraphicBuffer::~GraphicBuffer() {
  if (handle_) {
    // A test may have spoilt the header on purpose; the memory is still the one made here.
    handle_->version = sizeof(native_handle_t);
    native_handle_delete(handle_);
  }
  // The duplicates are closed here rather than by native_handle_delete, which only frees the
  // handle's memory.
  for (int fd : plane_fds_) close(fd);
  if (map_) munmap(map_, size_);
  if (fd_ >= 0) close(fd_);
}

uint8_t* GraphicBuffer::Row(int plane, int y) const {
  return map_ + planes_[plane].offset + static_cast<size_t>(planes_[plane].stride) * y;
}

bool GraphicBuffer::Fill(const Image& picture) {
  const uint32_t format = options_.format;
  if (IsNv12(format) || IsYv12(format)) return false;
  if (picture.width != options_.width || picture.height != options_.height) return false;
  const uint32_t bpp = BytesPerPixel(format);
  for (int y = 0; y < picture.height; ++y) {
    uint8_t* row = Row(0, y);
    for (int x = 0; x < picture.width; ++x) {
      const Rgba c = picture.At(x, y);
      uint8_t* p = row + static_cast<size_t>(x) * bpp;
      switch (format) {
        case kRgb565:
          // Keeps the top 5, 6 and 5 bits, so red becomes 0xF800.
          Put16(p, static_cast<uint16_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3)));
          break;
        case kAbgr2101010: {
          // Scales with rounding: 255 becomes 1023 and 128 becomes 514. Alpha gets two bits, so
          // 255 gives 3 and 128 gives 2.
          auto ten = [](uint8_t v) { return (static_cast<uint32_t>(v) * 1023 + 127) / 255; };
          const uint32_t a = (static_cast<uint32_t>(c.a) * 3 + 127) / 255;
          Put32(p, a << 30 | ten(c.b) << 20 | ten(c.g) << 10 | ten(c.r));
          break;
        }
        case kAbgr16161616f: {
          const uint8_t channels[4] = {c.r, c.g, c.b, c.a};
          for (int i = 0; i < 4; ++i) Put16(p + 2 * i, ToHalf(channels[i] / 255.0f));
          break;
        }
        case kXbgr8888:
        case kAbgr8888:  // bytes R, G, B, A
          p[0] = c.r;
          p[1] = c.g;
          p[2] = c.b;
          // The X formats write opaque alpha whatever the picture holds.
          p[3] = format == kXbgr8888 ? 0xff : c.a;
          break;
        default:  // XR24, AR24 and the unknown ones: bytes B, G, R, A
          p[0] = c.b;
          p[1] = c.g;
          p[2] = c.r;
          p[3] = format == kXrgb8888 ? 0xff : c.a;
          break;
      }
    }
  }
  return true;
}

bool GraphicBuffer::FillYuv(const std::vector<uint8_t>& y, const std::vector<uint8_t>& u,
                            const std::vector<uint8_t>& v) {
  const uint32_t format = options_.format;
  const int w = options_.width, h = options_.height;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (!IsNv12(format) && !IsYv12(format)) return false;
  if (y.size() != static_cast<size_t>(w) * h || u.size() != static_cast<size_t>(cw) * ch ||
      v.size() != u.size()) {
    return false;
  }
  // Only w bytes per row are copied; the stride padding is left as it was.
  for (int j = 0; j < h; ++j) memcpy(Row(0, j), &y[static_cast<size_t>(j) * w], w);
  for (int j = 0; j < ch; ++j) {
    const uint8_t* us = &u[static_cast<size_t>(j) * cw];
    const uint8_t* vs = &v[static_cast<size_t>(j) * cw];
    if (IsNv12(format)) {  // one plane of U, V pairs
      uint8_t* row = Row(1, j);
      for (int i = 0; i < cw; ++i) {
        row[2 * i] = us[i];
        row[2 * i + 1] = vs[i];
      }
    } else {  // V plane, then U plane
      memcpy(Row(1, j), vs, cw);
      memcpy(Row(2, j), us, cw);
    }
  }
  return true;
}

void GraphicBuffer::SetHandleWord(size_t byte_offset, uint32_t value) {
  // Unlike Create's word helper, the offset is applied raw, so header bytes can be overwritten
  // too.
  memcpy(reinterpret_cast<uint8_t*>(handle_) + byte_offset, &value, sizeof(value));
}

}  // namespace kel::testing
