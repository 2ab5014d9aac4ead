#include "desktop/wallpaper.h"

namespace orvelle {

// Nothing to show, hide or switch yet: the window is not placed on the desktop, and there is
// no music reaction, until the desktop layer exists.
void refresh_wallpaper(platform::App&) {}

}  // namespace orvelle
