// The settings file "settings.json" on disk: the copy from the legacy folder, loading it, and
// saving it so that it is never lost or left cut off.
#pragma once

#include <filesystem>

#include "core/settings.h"
#include "util/replace_file.h"

namespace orvelle {

struct AppState;

// Copies "settings.json" over from the sibling legacy folder "com.tembrolant.wallpaper" when
// the settings folder has none yet; the copy appears whole or not at all. Every failure is
// ignored.
void migrate_legacy_settings(const std::filesystem::path& settings_folder);

// The file's settings, or the defaults when it cannot be read, is not a regular file or is not
// valid. Never fails, and never waits on what stands at the path.
Settings load_settings(const std::filesystem::path& path);

struct StartSettings {
  Settings settings;
  // False when a file the settings could not be read from is still at the path: it must not
  // be written over during this run.
  bool may_write = true;
};

// load_settings for the one load at start-up, before the file is written back. A file that
// exists but cannot be read or is not valid, and anything else than a regular file in its place
// (a folder, a FIFO: never opened to wait on), is first renamed to "settings.json.invalid"
// beside it (replacing an older one), so that the write does not destroy it; one line on
// standard error says so, with the line and column where an invalid content goes wrong. A
// missing file is no file yet: silently the defaults.
StartSettings load_start_settings(const std::filesystem::path& path);

// Writes the AppState's settings to its settings path; nothing when it holds none. The file
// holds its old or its new text at every moment (see replace_file); `rename` is the last step
// of that. Silent: a failure leaves the file as it was and the settings in memory unchanged.
// Main thread.
void save_settings(AppState& state, const RenameFile& rename = rename_file);

}  // namespace orvelle
