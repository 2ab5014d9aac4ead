// PNG bytes held in the program, decoded with GdkPixbuf for the windows and the tray.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <vector>

#include "backends/linux/glib_handles.h"
#include "util/result.h"

namespace orvelle::platform {

// Any thread. Fails with the decoder's text ("it is empty" for no bytes at all: GdkPixbuf
// asserts on those rather than saying so).
Result<GObjectRef<GdkPixbuf>> decode_png(const std::vector<std::uint8_t>& png);

}  // namespace orvelle::platform
