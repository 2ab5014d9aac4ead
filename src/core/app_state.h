// The one application state shared by the main thread and the media watcher. Each field has a
// lock of its own. Only three pairs are ever nested, always outer first:
//   settings_path -> settings, track -> paused_since, audio_active -> audio_control.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/settings.h"
#include "core/track.h"
#include "util/channel.h"
#include "util/guarded.h"

namespace orvelle {

inline constexpr std::chrono::milliseconds kRecreateRetryInterval{500};

struct AppState {
  explicit AppState(Settings initial) : settings(std::move(initial)) {}

  Guarded<Settings> settings;
  Guarded<std::optional<Track>> track;
  Guarded<std::optional<Sender<MediaCommand>>> media_commands;
  Guarded<std::optional<Artwork>> artwork;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> paused_since;
  Guarded<std::optional<std::filesystem::path>> settings_path;
  Guarded<std::optional<Sender<bool>>> audio_control;
  Guarded<bool> audio_active{false};
  Guarded<bool> occluded{false};
  // Set by Quit just before it asks the shell to exit; never cleared. A window destroyed after
  // it is not built again.
  Guarded<bool> quitting{false};
  // The wait between two attempts at building the wallpaper window again (tests wait less).
  Guarded<std::chrono::milliseconds> recreate_retry_interval{kRecreateRetryInterval};
};

}  // namespace orvelle
