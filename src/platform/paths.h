// Where the program keeps things, and where it runs from. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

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

// The real folders: the per-user configuration folder joined with the identifier, the system
// temporary folder and the running executable.
class SystemPaths final : public Paths {
 public:
  explicit SystemPaths(std::string identifier) : identifier_(std::move(identifier)) {}
  Result<std::filesystem::path> app_config_dir() override;
  std::filesystem::path temp_dir() override;
  Result<std::filesystem::path> current_exe() override;

 private:
  const std::string identifier_;
};

// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute path, otherwise
// the home folder joined with ".config". Fails when there is no home folder.
Result<std::filesystem::path> user_config_dir();

// The per-user cache folder: $XDG_CACHE_HOME when it is an absolute path, otherwise the home
// folder joined with ".cache". Fails when there is no home folder.
Result<std::filesystem::path> user_cache_dir();

// $TMPDIR when set and not empty, otherwise /tmp.
std::filesystem::path system_temp_dir();

// The running executable, from /proc/self/exe.
Result<std::filesystem::path> running_executable();

}  // namespace orvelle::platform
