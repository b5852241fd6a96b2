#pragma once

// Text in a picture, so that pictures explain themselves (labels, axes, notes): drawn with
// FreeType from the DejaVu Sans font Debian installs (fonts-dejavu-core), anti-aliased, blended
// over what is there.

#include <memory>
#include <string>

#include "image.h"

namespace kel::testing {

class TextRenderer {
 public:
  // Text of the given pixel size; null (and a message on stderr) when the font cannot be loaded.
  static std::unique_ptr<TextRenderer> Create(int pixelSize);
  ~TextRenderer();
  TextRenderer(const TextRenderer&) = delete;
  TextRenderer& operator=(const TextRenderer&) = delete;

  // Draws text (ASCII, one line) from x with its baseline at y; returns its advance width.
  int Draw(Image& image, int x, int baseline, const std::string& text, Rgba color) const;
  // The advance width Draw would return.
  int Width(const std::string& text) const;
  // From the baseline up to the top of the tallest letters, and down to the lowest descender.
  int ascent() const { return ascent_; }
  int descent() const { return descent_; }

 private:
  struct Face;
  explicit TextRenderer(std::unique_ptr<Face> face);

  std::unique_ptr<Face> face_;
  int ascent_ = 0;
  int descent_ = 0;
};

}  // namespace kel::testing
