// The default window icon (assets/icon-32.png), built into the program.
#pragma once

#include <cstdint>
#include <vector>

namespace orvelle {

// The PNG file's bytes: 32x32 RGBA.
std::vector<std::uint8_t> default_window_icon_png();

}  // namespace orvelle
