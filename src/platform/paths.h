// Where the program keeps things, and where it runs from.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace orvelle::platform {

class Paths {
 public:
  virtual ~Paths() = default;
  // The per-user configuration folder joined with the application identifier.
  virtual Result<std::filesystem::path> app_config_dir() = 0;
  virtual std::filesystem::path temp_dir() = 0;
  virtual Result<std::filesystem::path> current_exe() = 0;
};

// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute path, otherwise
// the home folder joined with ".config". Fails when there is no home folder.
Result<std::filesystem::path> user_config_dir();

// $TMPDIR when set and not empty, otherwise /tmp.
std::filesystem::path system_temp_dir();

// The running executable, from /proc/self/exe.
Result<std::filesystem::path> running_executable();

}  // namespace orvelle::platform
