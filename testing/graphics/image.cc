/*
 * Implements the in-memory RGBA picture: construction with a fill colour, clipped rectangle fills,
 * and conversion to and from PNG through libpng's simplified png_image interface, which reads from
 * and writes into the pixel vector directly as packed RGBA bytes.
 */
#include "image.h"

#include <png.h>

#include <algorithm>

namespace kel::testing {

Image::Image(int w, int h, Rgba fill)
    : width(w), height(h), pixels(static_cast<size_t>(std::max(w, 0)) * std::max(h, 0), fill) {}

void Image::FillRect(int x, int y, int w, int h, Rgba c) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  // Clipping example: x=-2, w=5 on a picture 2 wide gives x0=0 and x1=min(3,2)=2; a rectangle
  // wholly outside leaves x1<=x0 and nothing is drawn.
  const int x1 = std::min(x + w, width), y1 = std::min(y + h, height);
  for (int j = y0; j < y1; ++j) {
    for (int i = x0; i < x1; ++i) Set(i, j, c);
  }
}

bool WritePng(const Image& image, const std::string& path) {
  // The vector is handed to libpng as raw bytes, so each Rgba must be exactly four bytes with no
  // padding.
  static_assert(sizeof(Rgba) == 4);
  if (image.width <= 0 || image.height <= 0) return false;
  png_image writer{};
  writer.version = PNG_IMAGE_VERSION;
  writer.width = static_cast<png_uint_32>(image.width);
  writer.height = static_cast<png_uint_32>(image.height);
  writer.format = PNG_FORMAT_RGBA;
  const bool ok =
      png_image_write_to_file(&writer, path.c_str(), 0, image.pixels.data(), 0, nullptr) != 0;
  png_image_free(&writer);
  return ok;
}

std::optional<Image> ReadPng(const std::string& path) {
  png_image reader{};
  reader.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&reader, path.c_str())) return std::nullopt;
  reader.format = PNG_FORMAT_RGBA;
  // Sized from the header first so finish_read has width * height pixels to fill; with format set
  // to RGBA, libpng converts other PNG layouts on the way in.
  Image image(static_cast<int>(reader.width), static_cast<int>(reader.height));
  if (!png_image_finish_read(&reader, nullptr, image.pixels.data(), 0, nullptr)) {
    png_image_free(&reader);
    return std::nullopt;
  }
  return image;
}

}  // namespace kel::testing
