// A set of screen pixels as disjoint rectangles, for the covered-by-windows test: start from the
// wallpaper's rectangle, cut out each window above it, and ask whether anything is left.
#pragma once

#include <vector>

#include "platform/win32.h"

namespace orvelle {

class Region {
 public:
  explicit Region(const platform::Rect& rect);

  // Removes every pixel of `rect` from the set.
  void subtract(const platform::Rect& rect);
  bool empty() const { return parts_.empty(); }
  // Disjoint and none of them empty.
  const std::vector<platform::Rect>& parts() const { return parts_; }

 private:
  std::vector<platform::Rect> parts_;
};

}  // namespace orvelle
