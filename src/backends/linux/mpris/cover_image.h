// Covers the way the page gets them: no larger than it ever shows them. A cover many times that
// size costs the page its whole size again at every return of its track, for nothing seen.
// Decoded with GdkPixbuf, each picture only by the loader of the type its first bytes tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"

namespace orvelle::platform::mpris {

// The page shows a cover at most 58% of the screen's height: about 1250 pixels on a 4K screen.
inline constexpr int kMaxCoverSide = 1600;
// A cover of this many bytes or fewer, within kMaxCoverSide, is sent as it is.
inline constexpr std::size_t kMaxCoverBytes = 1024 * 1024;
// Pictures of more pixels than this are not decoded (nor shown): a small file may claim a size
// whose pixels alone take gigabytes.
inline constexpr std::uint64_t kMaxCoverPixels = 50'000'000;

// Whether the cover is to go through fit_cover: a picture of more than kMaxCoverBytes, or whose
// header gives a side longer than kMaxCoverSide. Cheap: decodes no pixel.
bool cover_needs_fitting(std::span<const std::uint8_t> bytes);

// The cover as the page gets it: as it is when it needs no fitting, or is no picture at all
// (its reader refuses those); else scaled down to fit kMaxCoverSide (never up) and encoded
// again, as PNG when it has transparency and JPEG otherwise. Fails for a picture of more than
// kMaxCoverPixels, and for one of more than kMaxCoverBytes that cannot be decoded here. Takes a
// fraction of a second for the largest covers: callers run it off any thread that waits.
Result<std::vector<std::uint8_t>> fit_cover(std::vector<std::uint8_t> bytes);

}  // namespace orvelle::platform::mpris
