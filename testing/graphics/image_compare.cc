/*
 * Compares two pictures exactly and, on a mismatch, explains the difference in a gtest failure
 * message and saves the actual, expected and difference pictures as PNG files whose paths the
 * message names. ImagesEqual builds the message, then calls DifferencePicture and WritePng,
 * reading KEL_TEST_OUTPUT_DIR anew on each call.
 */
#include "image_compare.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace kel::testing {

Image DifferencePicture(const Image& actual, const Image& expected) {
  const int w = std::max(actual.width, expected.width);
  const int h = std::max(actual.height, expected.height);
  // Starts all red, so every mismatching pixel stays red, and so does any pixel outside the area
  // both pictures share when their sizes differ.
  Image diff(w, h, Rgba{255, 0, 0, 255});
  for (int y = 0; y < std::min(actual.height, expected.height); ++y) {
    for (int x = 0; x < std::min(actual.width, expected.width); ++x) {
      const Rgba e = expected.At(x, y);
      if (actual.At(x, y) == e) {
        // The weights sum to 256 but the shift divides by 1024, leaving about a quarter of the
        // luma: expected (0,0,255) gives 255*29 >> 10 = 7.
        const uint8_t grey = static_cast<uint8_t>((e.r * 77 + e.g * 150 + e.b * 29) >> 10);
        diff.Set(x, y, Rgba{grey, grey, grey, 255});
      }
    }
  }
  return diff;
}

::testing::AssertionResult ImagesEqual(const Image& actual, const Image& expected,
                                       const std::string& name) {
  if (actual == expected) return ::testing::AssertionSuccess();

  std::ostringstream why;
  // A size mismatch is reported on its own; the pixel scan below relies on both pictures having
  // the same size.
  if (actual.width != expected.width || actual.height != expected.height) {
    why << "render is " << actual.width << "x" << actual.height << ", expected " << expected.width
        << "x" << expected.height;
  } else {
    int differing = 0, first_x = -1, first_y = -1;
    for (int y = 0; y < actual.height; ++y) {
      for (int x = 0; x < actual.width; ++x) {
        if (actual.At(x, y) == expected.At(x, y)) continue;
        // Only the first differing pixel in row-major order is kept, while the count goes on
        // through the whole picture.
        if (differing++ == 0) {
          first_x = x;
          first_y = y;
        }
      }
    }
    const Rgba a = actual.At(first_x, first_y), e = expected.At(first_x, first_y);
    // Unary plus prints the channels as numbers rather than as characters.
    why << differing << " pixels differ; the first at (" << first_x << ", " << first_y
        << ") is rgba(" << +a.r << "," << +a.g << "," << +a.b << "," << +a.a << "), expected rgba("
        << +e.r << "," << +e.g << "," << +e.b << "," << +e.a << ")";
  }

  const char* dir = getenv("KEL_TEST_OUTPUT_DIR");
  // An unset or empty variable leaves the stem relative to the working directory.
  const std::string stem = (dir && *dir ? std::string(dir) + "/" : std::string()) + name;
  const std::string actual_path = stem + ".actual.png";
  const std::string expected_path = stem + ".expected.png";
  const std::string diff_path = stem + ".diff.png";
  // The writes short-circuit: after a failed write the later pictures are not written, and the
  // message gives only the stem pattern.
  if (WritePng(actual, actual_path) && WritePng(expected, expected_path) &&
      WritePng(DifferencePicture(actual, expected), diff_path)) {
    why << "; see " << actual_path << ", " << expected_path << " and " << diff_path;
  } else {
    why << "; the pictures could not be written to " << stem << ".*.png";
  }
  return ::testing::AssertionFailure() << why.str();
}

}  // namespace kel::testing
