#include "rect.h"

#include <gtest/gtest.h>
#include <stddef.h>

namespace peloos::graphics {
namespace {

TEST(RectTest, MergeTakesTheBoundingBoxEvenOfEmptyRects) {
  struct Case {
    Rect a;
    Rect b;
    Rect expected;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {5, 5, 20, 30}, {0, 0, 20, 30}},
      {{5, 5, 20, 30}, {0, 0, 10, 10}, {0, 0, 20, 30}},
      {{-10, 4, 0, 8}, {2, -3, 3, 5}, {-10, -3, 3, 8}},
      // An empty rectangle at the origin still pulls the box out to it.
      {{10, 10, 20, 20}, {0, 0, 0, 0}, {0, 0, 20, 20}},
      {{10, 10, 20, 20}, {10, 10, 20, 20}, {10, 10, 20, 20}},
  };
  for (const Case& c : cases) {
    Rect r = c.a;
    r.merge(c.b);
    EXPECT_EQ(c.expected, r) << c.a.left << "," << c.a.top << " + " << c.b.left << "," << c.b.top;
  }
}

TEST(RectTest, TranslateIsAnAbsoluteMoveAndResizeKeepsTheOrigin) {
  Rect r{0, 0, 100, 50};
  r.translate(10, 20);
  EXPECT_EQ((Rect{10, 20, 110, 70}), r);
  r.translate(10, 20);  // the same target again: no further movement
  EXPECT_EQ((Rect{10, 20, 110, 70}), r);
  r.resize(5, 6);
  EXPECT_EQ((Rect{10, 20, 15, 26}), r);
  Rect moved{30, 40, 35, 46};
  moved.translate(-5, -7);
  EXPECT_EQ((Rect{-5, -7, 0, -1}), moved);
  EXPECT_EQ(5, moved.width());
  EXPECT_EQ(6, moved.height());
}

}  // namespace
}  // namespace peloos::graphics

namespace peloos::graphics {
namespace {

// The library exports the type; its layout is four 32-bit fields in this order.
static_assert(sizeof(Rect) == 16);
static_assert(offsetof(Rect, left) == 0 && offsetof(Rect, top) == 4);
static_assert(offsetof(Rect, right) == 8 && offsetof(Rect, bottom) == 12);

}  // namespace
}  // namespace peloos::graphics
