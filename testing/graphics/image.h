#pragma once

// An 8-bit RGBA picture in memory, rows top to bottom, and its PNG form. Renders of the
// reference compositor and the pictures tests expect are both kept this way.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kel::testing {

struct Rgba {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 255;
  bool operator==(const Rgba&) const = default;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgba> pixels;  // width * height, row by row

  Image() = default;
  Image(int w, int h, Rgba fill = {});

  Rgba At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  void Set(int x, int y, Rgba c) { pixels[static_cast<size_t>(y) * width + x] = c; }
  // Fills the part of the rectangle that lies inside the picture.
  void FillRect(int x, int y, int w, int h, Rgba c);
  bool operator==(const Image&) const = default;
};

// Writes an RGBA PNG; false when it cannot be written.
bool WritePng(const Image& image, const std::string& path);
// Reads any PNG that libpng can expand to 8-bit RGBA; nothing when it cannot be read.
std::optional<Image> ReadPng(const std::string& path);

}  // namespace kel::testing
