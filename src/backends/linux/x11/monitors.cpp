/*
 * Lists an X screen's monitors through XRandR and orders them so exactly one primary comes first.
 * screen_monitors reads the active monitors when the extension is present, then with_primary_first
 * picks the primary: RandR's mark, else the monitor containing (0, 0), else the whole screen
 * inserted as a new entry.
 */
#include "backends/linux/x11/monitors.h"

#include <algorithm>
#include <memory>

// Last: Xlib's macros (None, Bool, Status, …) would clash with the names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace orvelle::platform::x11 {

namespace {

struct MonitorsDeleter {
  void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

// Half-open edges: {0, 0, 1920, 1080} contains (0, 0) but not (1920, 0).
bool contains(const Rect& rect, Point point) {
  return point.x >= rect.left && point.x < rect.right && point.y >= rect.top &&
         point.y < rect.bottom;
}

}  // namespace

std::vector<ScreenMonitor> with_primary_first(std::vector<ScreenMonitor> found,
                                              const Rect& screen) {
  // Only the first marked monitor stays primary; any other marks are cleared below.
  auto primary = std::ranges::find_if(found, &ScreenMonitor::primary);
  if (primary == found.end()) {
    primary = std::ranges::find_if(found, [](const ScreenMonitor& monitor) {
      return contains(monitor.rect, {0, 0});
    });
  }
  if (primary == found.end()) {
    found.insert(found.begin(), ScreenMonitor{.rect = screen});
    primary = found.begin();
  }
  for (auto& monitor : found)
    monitor.primary = false;
  primary->primary = true;
  // The primary moves to the front; the others keep their order.
  std::ranges::stable_partition(found, &ScreenMonitor::primary);
  return found;
}

std::vector<ScreenMonitor> screen_monitors(Display* display, unsigned long root,
                                           const Rect& screen) {
  std::vector<ScreenMonitor> found;
  int event_base = 0;
  int error_base = 0;
  // Without RandR, `found` stays empty, so the result is the whole screen alone.
  if (XRRQueryExtension(display, &event_base, &error_base) != False) {
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> monitors(
        XRRGetMonitors(display, root, True, &count));
    // A null list from XRRGetMonitors counts as no monitors.
    for (int i = 0; monitors && i < count; ++i) {
      const XRRMonitorInfo& monitor = monitors.get()[i];
      // Width and height become edges: 1920×1080 at (1920, 0) gives {1920, 0, 3840, 1080}.
      found.push_back(
          {.name = monitor.name,
           .rect = {monitor.x, monitor.y, monitor.x + monitor.width, monitor.y + monitor.height},
           .primary = monitor.primary != False});
    }
  }
  return with_primary_first(std::move(found), screen);
}

}  // namespace orvelle::platform::x11
