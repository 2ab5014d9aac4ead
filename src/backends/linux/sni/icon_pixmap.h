// The tray icon's picture as StatusNotifierItem carries it: ARGB32 pixels in network byte
// order, row after row.
#pragma once

#include <cstdint>
#include <vector>

#include "util/result.h"

namespace orvelle::platform::sni {

struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // width * height * 4 bytes: A, R, G, B
};

// Decodes a PNG image; fails with the decoder's error text.
Result<IconPixmap> decode_icon_pixmap(const std::vector<std::uint8_t>& png);

}  // namespace orvelle::platform::sni
