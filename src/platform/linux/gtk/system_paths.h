// The real folders: the per-user configuration folder joined with the identifier, the system
// temporary folder and the running executable.
#pragma once

#include <string>
#include <utility>

#include "platform/paths.h"

namespace orvelle::platform::gtk {

class SystemPaths final : public Paths {
 public:
  explicit SystemPaths(std::string identifier) : identifier_(std::move(identifier)) {}

  Result<std::filesystem::path> app_config_dir() override {
    auto base = user_config_dir();
    if (!base) return std::unexpected(base.error());
    return *base / identifier_;
  }
  std::filesystem::path temp_dir() override { return system_temp_dir(); }
  Result<std::filesystem::path> current_exe() override { return running_executable(); }

 private:
  const std::string identifier_;
};

}  // namespace orvelle::platform::gtk
