#pragma once

// What tests need to compute the pictures they expect from the reference compositor: a few
// colours, YUV samples whose colours were worked out by hand from the compositor's BT.601
// limited-range formula, and its blend of a straight-alpha colour.

#include <cstdint>

#include "image.h"

namespace kel::testing {

inline constexpr Rgba kBlack{0, 0, 0, 255};
inline constexpr Rgba kRed{255, 0, 0, 255};
inline constexpr Rgba kGreen{0, 255, 0, 255};
inline constexpr Rgba kBlue{0, 0, 255, 255};
inline constexpr Rgba kWhite{255, 255, 255, 255};
inline constexpr Rgba kYellow{255, 255, 0, 255};
inline constexpr Rgba kGrey{128, 128, 128, 255};

struct Yuv {
  uint8_t y, u, v;
};
// (81, 90, 240) is red, (41, 240, 110) blue, (126, 128, 128) kGrey, (235, 128, 128) white.
inline constexpr Yuv kYuvRed{81, 90, 240};
inline constexpr Yuv kYuvBlue{41, 240, 110};
inline constexpr Yuv kYuvGrey{126, 128, 128};
inline constexpr Yuv kYuvWhite{235, 128, 128};

// Colour c at alpha a (0..255, not premultiplied) over an opaque dst, as solid colours blend.
inline Rgba Over(Rgba dst, Rgba c, int a) {
  auto mix = [&](int s, int d) {
    return static_cast<uint8_t>((s * a + d * (255 - a) + 127) / 255);
  };
  return Rgba{mix(c.r, dst.r), mix(c.g, dst.g), mix(c.b, dst.b), 255};
}

}  // namespace kel::testing
