#pragma once

// Android graphic buffers as this device's gralloc hands them out, for tests: the planes live in
// one memfd (standing in for the dmabuf) filled with a known picture, and the native handle
// carries the plane layout at fixed byte offsets from its start:
//
//   0 version, 4 descriptor count, 8 integer count (the native handle header)
//   12 plane descriptors (five slots; one per plane, the rest -1)
//   32 plane strides (four slots)      48 plane offsets (four slots)
//   80 buffer id   84 width   88 height   92 format (a DRM fourcc, or one of Android's own codes)
//   96 format modifier, 64 bits, low word first
//   128 plane count
//
// The handle has 30 data words: one descriptor per plane, the rest integers.

#include <cutils/native_handle.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "image.h"

namespace kel::testing {

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// The formats the helper can fill.
inline constexpr uint32_t kXrgb8888 = Fourcc('X', 'R', '2', '4');
inline constexpr uint32_t kArgb8888 = Fourcc('A', 'R', '2', '4');
inline constexpr uint32_t kXbgr8888 = Fourcc('X', 'B', '2', '4');
inline constexpr uint32_t kAbgr8888 = Fourcc('A', 'B', '2', '4');
inline constexpr uint32_t kRgb565 = Fourcc('R', 'G', '1', '6');
inline constexpr uint32_t kAbgr2101010 = Fourcc('A', 'B', '3', '0');
inline constexpr uint32_t kAbgr16161616f = Fourcc('A', 'B', '4', 'H');
inline constexpr uint32_t kNv12 = Fourcc('N', 'V', '1', '2');
inline constexpr uint32_t kYvu420 = Fourcc('Y', 'V', '1', '2');
// Android's codes for its two YUV layouts, as gralloc writes them into handles.
inline constexpr uint32_t kAndroidYv12 = Fourcc('9', '9', '9', '7');
inline constexpr uint32_t kAndroidNv12 = Fourcc('9', '9', '9', '6');

class GraphicBuffer {
 public:
  static constexpr int kHandleWords = 30;

  struct Options {
    uint32_t id = 1;
    int width = 0;
    int height = 0;
    uint32_t format = kXrgb8888;  // written into the handle as given
    uint64_t modifier = 0;
    uint32_t first_offset = 0;  // where plane 0 starts in the memfd
    // Data words of the handle; fewer than kHandleWords makes a handle too short to hold the
    // layout (for tests of handles that do not fit).
    int handle_words = kHandleWords;
  };

  // Nothing when the memfd cannot be made or the size is not positive.
  static std::unique_ptr<GraphicBuffer> Create(const Options& options);
  ~GraphicBuffer();
  GraphicBuffer(const GraphicBuffer&) = delete;
  GraphicBuffer& operator=(const GraphicBuffer&) = delete;

  // RGB formats: packs the picture (width x height) into plane 0. False for YUV formats or a
  // picture of another size.
  bool Fill(const Image& picture);
  // YUV formats: luma (width x height) and chroma ((width + 1) / 2 x (height + 1) / 2) samples.
  bool FillYuv(const std::vector<uint8_t>& y, const std::vector<uint8_t>& u,
               const std::vector<uint8_t>& v);

  buffer_handle_t handle() const { return handle_; }
  uint32_t id() const { return options_.id; }
  int width() const { return options_.width; }
  int height() const { return options_.height; }
  int plane_count() const { return static_cast<int>(planes_.size()); }
  uint32_t offset(int plane) const { return planes_[plane].offset; }
  uint32_t stride(int plane) const { return planes_[plane].stride; }
  int fd() const { return fd_; }

  // For handles that are wrong on purpose: writes one 32-bit word at this byte offset of the
  // handle (header included). The buffer keeps closing the descriptors it made.
  void SetHandleWord(size_t byte_offset, uint32_t value);

 private:
  struct Plane {
    uint32_t offset = 0;
    uint32_t stride = 0;
    uint32_t rows = 0;
  };
  explicit GraphicBuffer(const Options& options) : options_(options) {}
  uint8_t* Row(int plane, int y) const;

  Options options_;
  std::vector<Plane> planes_;
  int fd_ = -1;
  std::vector<int> plane_fds_;  // one duplicate of fd_ per plane, as gralloc hands them out
  size_t size_ = 0;
  uint8_t* map_ = nullptr;
  native_handle_t* handle_ = nullptr;
};

}  // namespace kel::testing
