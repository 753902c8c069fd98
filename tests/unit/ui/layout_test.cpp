/*
 * Checks mainLayout's eight rectangles for the main window against fixed values at four DPIs and
 * at two client widths. Each design length is scaled on its own before lengths are added, so an
 * edge made from a sum can differ by a pixel from scaling the sum.
 */
#include "ui/layout.h"

#include <gtest/gtest.h>

namespace tessavo::ui {
namespace {

using R = win::Rect;

// At 106 DPI the address starts at scale(24) + scale(14) = 26 + 15 = 41; in the 96 DPI case it
// starts at 24 + 14 = 38.
TEST(Layout, EachLengthIsScaledByItselfBeforeLengthsAreAdded) {
  struct {
    std::int64_t dpi;
    std::int32_t clientRight;
    MainLayout want;
  } const cases[] = {
      // m = 24, right = 416; the dot covers 24 to 30; the address text spans 38 to 402.
      {96,
       440,
       {R{24, 28, 416, 52}, R{24, 62, 31, 69}, R{38, 56, 416, 78}, R{24, 86, 416, 102},
        R{24, 106, 416, 154}, R{38, 106, 402, 154}, R{24, 168, 416, 212}, R{24, 222, 416, 242}}},
      // The button ends at scale(168) + scale(44) = 185 + 48 = 233, one pixel above
      // scale(212) = 234.
      {106,
       485,
       {R{26, 30, 459, 57}, R{26, 68, 33, 75}, R{41, 61, 459, 86}, R{26, 94, 459, 112},
        R{26, 117, 459, 170}, R{41, 117, 444, 170}, R{26, 185, 459, 233}, R{26, 245, 459, 267}}},
      // m = 30, right = 520; the dot's diameter 8.75 is drawn as 8.
      {120,
       550,
       {R{30, 35, 520, 65}, R{30, 77, 38, 85}, R{47, 70, 520, 97}, R{30, 107, 520, 127},
        R{30, 132, 520, 192}, R{47, 132, 503, 192}, R{30, 210, 520, 265}, R{30, 277, 520, 302}}},
      {144,
       660,
       {R{36, 42, 624, 78}, R{36, 93, 46, 103}, R{57, 84, 624, 117}, R{36, 129, 624, 153},
        R{36, 159, 624, 231}, R{57, 159, 603, 231}, R{36, 252, 624, 318}, R{36, 333, 624, 363}}},
  };
  // The fields are compared one at a time, so a failure names the rectangle that differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    const MainLayout got = mainLayout(c.clientRight, c.dpi);
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.dot, c.want.dot);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.label, c.want.label);
    EXPECT_EQ(got.field, c.want.field);
    EXPECT_EQ(got.address, c.want.address);
    EXPECT_EQ(got.button, c.want.button);
    EXPECT_EQ(got.footer, c.want.footer);
  }
}

// With client right 300 the right edges sit at 300 - 24 = 276 and the address ends 14 further in,
// at 262, while the tops and bottoms match the 440-wide case.
TEST(Layout, OnlyTheClientWidthMovesTheRightEdges) {
  const MainLayout narrow = mainLayout(300, 96);
  EXPECT_EQ(narrow.field, (R{24, 106, 276, 154}));
  EXPECT_EQ(narrow.address, (R{38, 106, 262, 154}));
  EXPECT_EQ(narrow.button, (R{24, 168, 276, 212}));
}

}  // namespace
}  // namespace tessavo::ui
