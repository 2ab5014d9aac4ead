#include "core/settings_file.h"

#include <array>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/app_state.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;

// None when the file cannot be read, also when it does not fit in memory.
std::optional<std::string> read_whole_file(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    std::error_code size_error;
    if (const auto size = fs::file_size(path, size_error); !size_error) bytes.reserve(size);
    std::array<char, 64 * 1024> chunk;
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
      bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Something is there, whatever it is; any failure to look counts as nothing.
bool metadata_readable(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

// What reading the settings file gave: its settings, none when it could not be read, or where
// its content goes wrong.
using FileRead = std::variant<Settings, std::monostate, TextPosition>;

FileRead read_settings_file(const fs::path& path) {
  const auto bytes = read_whole_file(path);
  if (!bytes) return std::monostate{};
  auto read = read_settings(*bytes);
  if (auto* settings = std::get_if<Settings>(&read)) return std::move(*settings);
  return std::get<TextPosition>(read);
}

// Whatever stands at `path` after a failed read, unless it is a folder (which was never a file
// of ours to keep).
bool holds_unusable_file(const fs::path& path) {
  std::error_code error;
  return metadata_readable(path) && !fs::is_directory(path, error);
}

void write_line(std::string line) {
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void migrate_legacy_settings(const fs::path& settings_folder) {
  const fs::path target = settings_folder / "settings.json";
  // "a/b/" names the folder b: drop the empty last element before asking for the parent.
  const fs::path folder =
      settings_folder.has_filename() ? settings_folder : settings_folder.parent_path();
  const fs::path parent = folder.has_relative_path() ? folder.parent_path() : folder;
  const fs::path legacy = parent / "com.tembrolant.wallpaper" / "settings.json";

  if (metadata_readable(target)) return;
  if (!metadata_readable(legacy)) return;
  std::error_code ignored;
  fs::create_directories(settings_folder, ignored);
  // A copy cut off half-way would be taken for the settings file, and the legacy one never
  // looked at again.
  if (const auto bytes = read_whole_file(legacy)) (void)replace_file(target, *bytes);
}

Settings load_settings(const fs::path& path) {
  auto read = read_settings_file(path);
  if (auto* settings = std::get_if<Settings>(&read)) return std::move(*settings);
  return default_settings();
}

StartSettings load_start_settings(const fs::path& path) {
  auto read = read_settings_file(path);
  if (auto* settings = std::get_if<Settings>(&read)) return {std::move(*settings)};
  if (!holds_unusable_file(path)) return {default_settings()};

  fs::path kept = path;
  kept += ".invalid";
  std::error_code error;
  fs::rename(path, kept, error);
  std::string problem = "[settings] couldn't read settings from " + path.string();
  if (const auto* wrong = std::get_if<TextPosition>(&read)) {
    problem +=
        " (line " + std::to_string(wrong->line) + ", column " + std::to_string(wrong->column) + ")";
  }
  if (error) {
    write_line(problem + ", nor keep it as " + kept.string() + " (" + error.message() +
               "): running on the defaults without writing it");
    return {default_settings(), /*may_write=*/false};
  }
  write_line(problem + ": kept it as " + kept.string() + " and started with the defaults");
  return {default_settings()};
}

void save_settings(AppState& state, const RenameFile& rename) {
  auto path = state.settings_path.lock();
  if (!path->has_value()) return;
  auto settings = state.settings.lock();  // always after settings_path

  std::error_code ignored;
  fs::create_directories((*path)->parent_path(), ignored);
  (void)replace_file(**path, settings_file_text(*settings), rename);
}

}  // namespace orvelle
