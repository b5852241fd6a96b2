/*
 * Edits a Rect in place: merges two into their bounding box, moves it keeping its size, or resizes
 * it.
 */
#include "rect.h"

#include <algorithm>

namespace peloos::graphics {

void Rect::merge(const Rect& other) {
  left = std::min(left, other.left);
  top = std::min(top, other.top);
  right = std::max(right, other.right);
  bottom = std::max(bottom, other.bottom);
}

void Rect::translate(const int& x, const int& y) {
  // The size is read before left and top change; otherwise the new corner would distort it.
  const int32_t w = width();
  const int32_t h = height();
  left = x;
  top = y;
  right = x + w;
  bottom = y + h;
}

void Rect::resize(const int& w, const int& h) {
  right = left + w;
  bottom = top + h;
}

}  // namespace peloos::graphics
