// The stored settings: the Settings and Shortcuts records, their defaults, the text of the
// settings file and the operations on the records. The file itself: settings_file.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvelle {

// Blank records; the stored defaults are default_settings() and default_shortcuts().
struct Shortcuts {
  bool enabled = false;
  std::string play_pause;  // JSON key "playPause"
  std::string next;
  std::string previous;
  bool operator==(const Shortcuts&) const = default;
};

struct Settings {
  bool enabled = false;
  bool clickable = false;
  bool react_to_music = false;  // JSON key "reactToMusic"
  std::string background;       // "aurora", "glow", "wave" or "solid"
  std::string colors;           // "1", "2" or "3"
  std::string motion;           // "subtle", "calm", "normal" or "wild"
  std::string hide;             // "1m", "10m" or "never"
  Shortcuts shortcuts;
  bool operator==(const Settings&) const = default;
};

Settings default_settings();
Shortcuts default_shortcuts();

// A place in a text as an editor shows it: lines split at line feeds, columns counted in
// characters (UTF-8 sequences), both from 1.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const TextPosition&) const = default;
};

// The settings in `bytes`, or where the first thing that makes them no valid settings document
// begins: a syntax error, a value of the wrong type, a repeated key, text after the end.
std::variant<Settings, TextPosition> read_settings(std::string_view bytes);

// The settings in `bytes`, or none when they are not a valid settings document.
std::optional<Settings> parse_settings(std::string_view bytes);

// Replaces option values outside their allowed sets by their defaults.
void repair_settings(Settings& settings);

// Stores `value` in the option field named by `key` when the pair is allowed.
bool apply_choice(Settings& settings, std::string_view key, std::string_view value);

// The value of the option field named by `key` ("background", "colors", "motion", "hide");
// none for any other key.
std::optional<std::string_view> option_value(const Settings& settings, std::string_view key);

// The allowed values of the option field named by `key`, in order; none for any other key.
std::vector<std::string_view> option_values(std::string_view key);

// The pretty JSON text of the settings file, keys in record order.
std::string settings_file_text(const Settings& settings);

}  // namespace orvelle
