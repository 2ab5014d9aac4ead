// The windowing layer of the desktop backend: X11, on a connection of its own.
#include "backends/linux/x11/win32_x11.h"

namespace orvelle::platform {

Result<std::shared_ptr<Win32>> open_windowing() {
  auto desktop = x11::X11Desktop::open();
  if (!desktop) return std::unexpected(desktop.error());
  return std::shared_ptr<Win32>(std::move(*desktop));
}

}  // namespace orvelle::platform
