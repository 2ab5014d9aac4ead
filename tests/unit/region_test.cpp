/*
 * Tests `Region`, which starts as one rectangle and has rectangles cut out by `subtract`, kept as
 * a list of parts. After each cut, `disjoint` checks that the parts are non-empty and don't
 * overlap, and `area` sums them to compare against the uncovered pixels expected. The second test
 * checks that `empty()` turns true only once many overlapping windows cover the screen.
 */
#include "desktop/region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvelle {
namespace {

using platform::Rect;

// The product is widened to 64 bits before multiplying, so large rectangles cannot overflow int.
std::int64_t area(const Region& region) {
  std::int64_t total = 0;
  for (const Rect& part : region.parts()) {
    total += std::int64_t{part.width()} * part.height();
  }
  return total;
}

// A list holding an empty part also counts as not disjoint.
bool disjoint(const Region& region) {
  const auto& parts = region.parts();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return false;
    for (std::size_t j = i + 1; j < parts.size(); ++j) {
      const Rect& a = parts[i];
      const Rect& b = parts[j];
      // Rectangles are half-open, so strict comparisons mean rectangles that only share an edge do
      // not overlap.
      if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) {
        return false;
      }
    }
  }
  return true;
}

// Rects are {left, top, right, bottom}. The one-pixel gap leaves the column 960 to 961 by 1080
// rows, that is 1080 pixels. The cross leaves four corners of 1800 by 1000 pixels in all:
// 1,800,000.
TEST(Region, WhatIsLeftAfterCuttingWindowsOut) {
  const Rect screen{0, 0, 1920, 1080};
  const struct Case {
    const char* name;
    Rect start;
    std::vector<Rect> cuts;
    std::int64_t left;  // pixels left uncovered
  } cases[] = {
      {"nothing cut", screen, {}, 1920 * 1080},
      {"the same rectangle", screen, {screen}, 0},
      {"a larger one", screen, {{-10, -10, 2000, 1200}}, 0},
      {"a window elsewhere", screen, {{2000, 0, 2500, 500}}, 1920 * 1080},
      {"touching edges only", screen, {{1920, 0, 2500, 1080}, {0, 1080, 1920, 1200}}, 1920 * 1080},
      {"a window in the middle", screen, {{100, 100, 200, 200}}, 1920 * 1080 - 100 * 100},
      {"side by side", screen, {{0, 0, 960, 1080}, {960, 0, 1920, 1080}}, 0},
      {"side by side with a one-pixel gap",
       screen,
       {{0, 0, 960, 1080}, {961, 0, 1920, 1080}},
       1080},
      {"overlapping halves", screen, {{0, 0, 1000, 1080}, {900, 0, 1920, 1080}}, 0},
      {"a maximised window above a taskbar",
       screen,
       {{0, 0, 1920, 1040}, {0, 1040, 1920, 1080}},
       0},
      {"four quarters out of order",
       screen,
       {{960, 540, 1920, 1080}, {0, 0, 960, 540}, {0, 540, 960, 1080}, {960, 0, 1920, 540}},
       0},
      {"three quarters",
       screen,
       {{0, 0, 960, 540}, {0, 540, 960, 1080}, {960, 0, 1920, 540}},
       960 * 540},
      {"a cross leaves four corners",
       screen,
       {{900, 0, 1020, 1080}, {0, 500, 1920, 580}},
       1920 * 1080 - 120 * 1080 - 1920 * 80 + 120 * 80},
      {"a frame leaves its hole",
       {0, 0, 100, 100},
       {{0, 0, 100, 10}, {0, 90, 100, 100}, {0, 0, 10, 100}, {90, 0, 100, 100}},
       80 * 80},
      {"an empty cut", screen, {{500, 500, 500, 900}, {10, 10, 5, 5}}, 1920 * 1080},
      {"an empty start", {10, 10, 10, 50}, {}, 0},
      {"a wallpaper left of the origin",
       {-1280, 0, 0, 1024},
       {{-1280, 0, -640, 1024}, {-640, 0, 0, 1024}},
       0},
  };
  for (const auto& c : cases) {
    Region region(c.start);
    for (const Rect& cut : c.cuts) {
      region.subtract(cut);
      // Disjointness is checked after every cut, not just at the end.
      EXPECT_TRUE(disjoint(region)) << c.name;
    }
    EXPECT_EQ(area(region), c.left) << c.name;
    EXPECT_EQ(region.empty(), c.left == 0) << c.name;
  }
}

TEST(Region, FiftyOverlappingWindowsCoverTheScreen) {
  Region region({0, 0, 1920, 1080});
  // Staggered windows, each twice as wide as the step between them; every third one leaves the
  // top of the screen free, which its neighbours cover. The 49th closes the last gap.
  for (int i = 0; i < 50; ++i) {
    // Window i spans x from 40i-20 to 40i+60. When i%3 is 2 it starts at y=360, leaving the top
    // free. Window 48 (x 1900 to 1980, full height) covers the last strip, x 1900 to 1920 by y 0
    // to 360, so the region is empty only from i=49.
    EXPECT_EQ(region.empty(), i > 48) << i;
    const int x = i * 40;
    region.subtract({x - 20, (i % 3) * 360 - 360, x + 60, (i % 3) * 360 + 1080});
  }
  EXPECT_TRUE(region.empty());
}

}  // namespace
}  // namespace orvelle
