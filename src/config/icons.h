// The program's icons, built into it from assets/icon-32.png (a level meter on a blue rounded
// square, 32x32 RGBA).
#pragma once

#include <cstdint>
#include <vector>

namespace orvelle {

// The PNG bytes every window gets unless it has its own.
std::vector<std::uint8_t> default_window_icon_png();

// The PNG bytes of the tray icon. The same picture, held apart from the window icon: the
// application configuration may leave windows without one, never the tray.
std::vector<std::uint8_t> tray_icon_png();

}  // namespace orvelle
