// The simulated global shortcuts, start at login and paths.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/paths.h"
#include "platform/shortcuts.h"

namespace orvelle::platform::sim {

class SimApp;

// Combinations another program holds are refused, as a real desktop does.
class SimShortcuts : public GlobalShortcuts {
 public:
  explicit SimShortcuts(SimApp& app);

  // Marks a combination as held by another program; a later grab of that key fails with a message
  // naming it.
  void take_elsewhere(HotKey key);

 private:
  // Fails only for keys given to take_elsewhere; every other combination is accepted.
  Result<> grab(const HotKey& key) override;
  // grab holds nothing, so there is nothing to release.
  void release_all() override {}

  // The test thread and the grabbing thread both reach the list, so every access locks this.
  mutable std::mutex mutex_;
  std::vector<HotKey> taken_elsewhere_;
};

class SimAutostart : public Autostart {
 public:
  SimAutostart(bool enabled, std::optional<std::string> error)
      : enabled_(enabled), error_(std::move(error)) {}

  Result<bool> is_enabled() override;
  Result<> enable() override;
  Result<> disable() override;

  // Reads the flag directly and ignores error_, so a test can see the state even when every
  // interface call fails.
  bool enabled_now() const;

 private:
  // Shared by enable() and disable().
  Result<> set(bool enabled);

  mutable std::mutex mutex_;
  bool enabled_;
  // Fixed at construction; it cannot be cleared later.
  const std::optional<std::string> error_;
};

class SimPaths : public Paths {
 public:
  SimPaths(std::string identifier, std::optional<std::string> config_dir_error,
           std::optional<std::filesystem::path> current_exe,
           std::optional<std::string> current_exe_error);

  Result<std::filesystem::path> app_config_dir() override;
  // Always the real temporary folder; there is no scripted error or override for it.
  std::filesystem::path temp_dir() override { return system_.temp_dir(); }
  Result<std::filesystem::path> current_exe() override;

 private:
  // Also receives the identifier, which app_config_dir builds on.
  SystemPaths system_;  // what is not overridden comes from the real folders
  const std::optional<std::string> config_dir_error_;
  // When set, it replaces the real executable path, unless current_exe_error_ is also set.
  const std::optional<std::filesystem::path> current_exe_;
  const std::optional<std::string> current_exe_error_;
};

}  // namespace orvelle::platform::sim
