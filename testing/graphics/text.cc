/*
 * Renders single-line text into an Image with FreeType. Create loads one fixed font at a pixel
 * size and owns the FreeType library and face through Face, whose destructor releases them. Draw
 * rasterizes each byte's glyph as an 8-bit coverage mask and blends it over the picture, and Width
 * sums the same advances without rendering.
 */
#include "text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>

namespace kel::testing {
namespace {

constexpr char kFontPath[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

}  // namespace

struct TextRenderer::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Face() {
    // The face is released before the library that created it.
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

std::unique_ptr<TextRenderer> TextRenderer::Create(int pixelSize) {
  auto face = std::make_unique<Face>();
  // Any failing step returns null; the partly filled Face is released by its destructor when the
  // unique_ptr goes out of scope.
  if (FT_Init_FreeType(&face->library) != 0 ||
      FT_New_Face(face->library, kFontPath, 0, &face->face) != 0 ||
      FT_Set_Pixel_Sizes(face->face, 0, static_cast<FT_UInt>(pixelSize)) != 0) {
    fprintf(stderr, "cannot load the font %s (fonts-dejavu-core)\n", kFontPath);
    return nullptr;
  }
  return std::unique_ptr<TextRenderer>(new TextRenderer(std::move(face)));
}

TextRenderer::TextRenderer(std::unique_ptr<Face> face) : face_(std::move(face)) {
  // 26.6 fixed point.
  ascent_ = static_cast<int>(face_->face->size->metrics.ascender >> 6);
  // The descender is negative below the baseline, so it is negated to give a positive depth.
  descent_ = static_cast<int>(-face_->face->size->metrics.descender >> 6);
}

TextRenderer::~TextRenderer() = default;

int TextRenderer::Draw(Image& image, int x, int baseline, const std::string& text,
                       Rgba color) const {
  FT_Face face = face_->face;
  int pen = x;
  for (unsigned char c : text) {
    // A character the font cannot load is skipped without moving the pen.
    if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot glyph = face->glyph;
    const FT_Bitmap& bitmap = glyph->bitmap;
    const int left = pen + glyph->bitmap_left;
    // bitmap_top is the height of the glyph's top row above the baseline, and image rows grow
    // downward from there.
    const int top = baseline - glyph->bitmap_top;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      for (unsigned col = 0; col < bitmap.width; ++col) {
        const int px = left + static_cast<int>(col), py = top + static_cast<int>(row);
        if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
        // pitch, not width, is the length of a bitmap row in bytes.
        const int coverage = bitmap.buffer[row * bitmap.pitch + col];
        if (coverage == 0) continue;
        const Rgba under = image.At(px, py);
        auto mix = [coverage](uint8_t over, uint8_t below) {
          // Linear blend by coverage: 255 gives the text colour, and over=255, below=0,
          // coverage=128 gives 128.
          return static_cast<uint8_t>((over * coverage + below * (255 - coverage)) / 255);
        };
        image.Set(px, py,
                  Rgba{mix(color.r, under.r), mix(color.g, under.g), mix(color.b, under.b),
                       std::max(under.a, color.a)});
      }
    }
    // Advances are 26.6 fixed point; the shift truncates each one to whole pixels, and Width
    // truncates the same way, so both return the same total.
    pen += static_cast<int>(glyph->advance.x >> 6);
  }
  return pen - x;
}

int TextRenderer::Width(const std::string& text) const {
  FT_Face face = face_->face;
  int width = 0;
  for (unsigned char c : text) {
    if (FT_Load_Char(face, c, FT_LOAD_DEFAULT) != 0) continue;
    width += static_cast<int>(face->glyph->advance.x >> 6);
  }
  return width;
}

}  // namespace kel::testing
