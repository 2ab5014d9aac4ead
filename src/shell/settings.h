// The stored settings: the Settings and Shortcuts records, their defaults, the settings file
// "settings.json" and the operations on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvelle {

struct AppState;

struct Shortcuts {
  bool enabled = true;
  std::string play_pause;  // JSON key "playPause"
  std::string next;
  std::string previous;
  bool operator==(const Shortcuts&) const = default;
};

struct Settings {
  bool enabled = true;
  bool clickable = false;
  bool react_to_music = true;  // JSON key "reactToMusic"
  std::string background;      // "aurora", "glow", "wave" or "solid"
  std::string colors;          // "1", "2" or "3"
  std::string motion;          // "subtle", "calm", "normal" or "wild"
  std::string hide;            // "1m", "10m" or "never"
  Shortcuts shortcuts;
  bool operator==(const Settings&) const = default;
};

Settings default_settings();
Shortcuts default_shortcuts();

// Copies "settings.json" over from the sibling legacy folder "com.tembrolant.wallpaper" when
// the settings folder has none yet. Every failure is ignored.
void migrate_legacy_settings(const std::filesystem::path& settings_folder);

// The settings in `bytes`, or none when they are not a valid settings document.
std::optional<Settings> parse_settings(std::string_view bytes);

// The file's settings, or the defaults when it cannot be read or is not valid. Never fails.
Settings load_settings(const std::filesystem::path& path);

// Replaces option values outside their allowed sets by their defaults.
void repair_settings(Settings& settings);

// Stores `value` in the option field named by `key` when the pair is allowed.
bool apply_choice(Settings& settings, std::string_view key, std::string_view value);

// The pretty JSON text of the settings file, keys in record order.
std::string settings_file_text(const Settings& settings);

// Writes the AppState's settings to its settings path; nothing when it holds none. Silent.
void save_settings(AppState& state);

}  // namespace orvelle
