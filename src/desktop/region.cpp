#include "desktop/region.h"

#include <algorithm>

namespace orvelle {

using platform::Rect;

Region::Region(const Rect& rect) {
  if (!rect.empty()) parts_.push_back(rect);
}

void Region::subtract(const Rect& cut) {
  if (cut.empty()) return;
  std::vector<Rect> kept;
  kept.reserve(parts_.size() + 4);
  for (const Rect& part : parts_) {
    const Rect overlap{std::max(part.left, cut.left), std::max(part.top, cut.top),
                       std::min(part.right, cut.right), std::min(part.bottom, cut.bottom)};
    if (overlap.empty()) {
      kept.push_back(part);
      continue;
    }
    // What is left of the part: full-width bands above and below the overlap, and the pieces to
    // its left and right within the overlap's rows. Empty pieces are dropped.
    const Rect pieces[] = {
        {part.left, part.top, part.right, overlap.top},
        {part.left, overlap.bottom, part.right, part.bottom},
        {part.left, overlap.top, overlap.left, overlap.bottom},
        {overlap.right, overlap.top, part.right, overlap.bottom},
    };
    for (const Rect& piece : pieces) {
      if (!piece.empty()) kept.push_back(piece);
    }
  }
  parts_ = std::move(kept);
}

}  // namespace orvelle
