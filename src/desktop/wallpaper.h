// The desktop refresh: the one place that decides whether the wallpaper window "main" is on the
// desktop. One pass decides from Show on Desktop, the current track and the hide-when-paused
// timer whether to show it; shows it (attaching it to the desktop first), hides it or keeps it at
// the bottom (attaching it again when it no longer covers the primary monitor); passes that
// decision to the audio switch; and tests whether other windows cover the wallpaper completely,
// reporting each change with a diagnostic line, the page event "occluded" and a second call of the
// audio switch.
//
// Runs on the media watcher thread after every pass and on the main thread after a settings
// change from the tray; two refreshes may overlap. Never fails towards its caller; does nothing
// while the window "main" does not exist.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "desktop/region.h"
#include "platform/shell.h"
#include "platform/win32.h"

namespace orvelle {

void refresh_wallpaper(platform::App& app);
// With the clock reading of this pass, which the hide-when-paused timer is measured against.
void refresh_wallpaper(platform::App& app, std::chrono::steady_clock::time_point now);

// After a change of the screen or its monitors, on the main thread: a shown wallpaper is attached
// to the desktop again (placed and sized on the primary monitor, in the mode the settings ask
// for), as when it was shown; a hidden one is attached when it is shown next.
void place_wallpaper_again(platform::App& app);

// How long a paused track keeps the wallpaper shown: "1m" 60 s, "10m" 600 s, "never" none (for
// ever), any other text 60 s.
std::optional<std::chrono::seconds> hide_limit(std::string_view hide);

// What the covered-by-windows test carries through its walk over the windows above the
// wallpaper, top first.
struct OcclusionWalk {
  platform::WindowHandle root;     // the wallpaper's top-level ancestor (itself when top-level)
  platform::WindowHandle progman;  // the desktop shell's window, or null
  Region region;                   // what is still uncovered of the wallpaper's rectangle
  bool covered = false;            // set once nothing is left
};

// The window visit of the covered-by-windows test: false ends the walk (at the wallpaper's root,
// at "Progman", or once nothing is left uncovered).
bool occlusion_enum_proc(platform::Win32& desktop, platform::WindowHandle candidate,
                         OcclusionWalk& walk);

}  // namespace orvelle
