#include "core/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/app_state.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;

// Why the settings could not be read from a file.
enum class Unreadable {
  failed,      // missing, no access, too big for memory, a failed read
  not_a_file,  // a folder, a FIFO, a socket, a device: never a settings file
};

// The whole file. Only a regular file is read: anything else is opened without waiting (a FIFO
// with no writer would hold the open, and start-up with it, forever) and never read.
std::variant<std::string, Unreadable> read_whole_file(const fs::path& path) {
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) return Unreadable::failed;
  if (!S_ISREG(seen.st_mode)) return Unreadable::not_a_file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Unreadable::failed;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Replaced between the look and the open.
  if (::fstat(fd, &seen) != 0) return Unreadable::failed;
  if (!S_ISREG(seen.st_mode)) return Unreadable::not_a_file;
  try {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(seen.st_size));
    std::array<char, 64 * 1024> chunk;
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got == 0) return bytes;
      if (got < 0) {
        if (errno == EINTR) continue;
        return Unreadable::failed;
      }
      bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
  } catch (const std::exception&) {
    return Unreadable::failed;
  }
}

// Something is there, whatever it is; any failure to look counts as nothing.
bool metadata_readable(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

// What reading the settings file gave: its settings, why it could not be read, or where its
// content goes wrong.
using FileRead = std::variant<Settings, Unreadable, TextPosition>;

FileRead read_settings_file(const fs::path& path) {
  auto file = read_whole_file(path);
  if (const auto* unreadable = std::get_if<Unreadable>(&file)) return *unreadable;
  auto read = read_settings(std::get<std::string>(file));
  if (auto* settings = std::get_if<Settings>(&read)) return std::move(*settings);
  return std::get<TextPosition>(read);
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
  const auto legacy_file = read_whole_file(legacy);
  if (const auto* bytes = std::get_if<std::string>(&legacy_file)) {
    (void)replace_file(target, *bytes);
  }
}

Settings load_settings(const fs::path& path) {
  auto read = read_settings_file(path);
  if (auto* settings = std::get_if<Settings>(&read)) return std::move(*settings);
  return default_settings();
}

StartSettings load_start_settings(const fs::path& path) {
  auto read = read_settings_file(path);
  if (auto* settings = std::get_if<Settings>(&read)) return {std::move(*settings)};
  // Nothing there (or nothing that can even be looked at) is no settings file yet.
  if (!metadata_readable(path)) return {default_settings()};

  fs::path kept = path;
  kept += ".invalid";
  std::error_code error;
  fs::rename(path, kept, error);
  std::string problem = "[settings] couldn't read settings from " + path.string();
  if (const auto* wrong = std::get_if<TextPosition>(&read)) {
    problem +=
        " (line " + std::to_string(wrong->line) + ", column " + std::to_string(wrong->column) + ")";
  } else if (std::get<Unreadable>(read) == Unreadable::not_a_file) {
    problem += " (not a regular file)";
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
