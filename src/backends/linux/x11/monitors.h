// The monitors of an X screen as XRandR describes them, and which one is primary: the one RandR
// marks primary, else the one that contains the point (0, 0), else the whole screen. Both the
// windowing layer and the shell's primary-monitor query answer with it, so that the two always
// agree on where the wallpaper goes.
//
// Threads: the caller's, on a display it alone uses at that moment.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32.h"

struct _XDisplay;

namespace orvelle::platform::x11 {

struct ScreenMonitor {
  std::uint64_t name = 0;  // the monitor's name atom; 0 for the whole screen
  Rect rect;               // in screen pixels
  bool primary = false;
  bool operator==(const ScreenMonitor&) const = default;
};

// `found` with exactly one primary, put first; the whole screen alone as the primary when none
// is marked primary and none contains (0, 0).
std::vector<ScreenMonitor> with_primary_first(std::vector<ScreenMonitor> found, const Rect& screen);

// The screen's monitors (XRRGetMonitors, active ones), ordered by with_primary_first. X errors
// go to the display's error handling.
std::vector<ScreenMonitor> screen_monitors(_XDisplay* display, unsigned long root,
                                           const Rect& screen);

}  // namespace orvelle::platform::x11
