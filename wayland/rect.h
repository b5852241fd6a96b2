#pragma once

#include <stdint.h>

namespace peloos::graphics {

// A plain rectangle; width is right - left, height bottom - top.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }

  // Grows to the bounding box of both; empty rectangles are not special.
  void merge(const Rect& other);
  // Moves so that left and top become x and y, keeping the size.
  void translate(const int& x, const int& y);
  // Keeps left and top; sets the size.
  void resize(const int& w, const int& h);

  bool operator==(const Rect& o) const = default;
};

}  // namespace peloos::graphics
