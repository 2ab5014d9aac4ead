// The desktop refresh: shows or hides the wallpaper window and switches the music reaction on
// or off, from the settings, the current track and whether other windows cover the wallpaper.
#pragma once

namespace orvelle {

namespace platform {
class App;
}

// Run by the media watcher at the end of every pass, on its thread.
void refresh_wallpaper(platform::App& app);

}  // namespace orvelle
