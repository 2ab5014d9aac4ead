/*
 * Global shortcuts refuse any key the test has marked as held by another program. Autostart keeps
 * an in-memory flag behind an optional fixed error. Paths return a scripted error or override
 * first, and otherwise fall back to the real SystemPaths.
 */
#include "backends/sim/services_sim.h"

#include <algorithm>
#include <utility>

#include "backends/sim/shell_sim.h"
#include "platform/backend_support.h"

namespace orvelle::platform::sim {

SimShortcuts::SimShortcuts(SimApp& app) : GlobalShortcuts(main_thread_call(app)) {}

// Keys are compared with ==, so only an exact match is refused. The error message names the key
// through hotkey_text.
Result<> SimShortcuts::grab(const HotKey& key) {
  std::lock_guard lock(mutex_);
  if (std::ranges::find(taken_elsewhere_, key) != taken_elsewhere_.end()) {
    return fail("hotkey " + hotkey_text(key) + " is already registered by another application");
  }
  return {};
}

// A key may be added more than once, and nothing removes it, so it stays refused for the object's
// lifetime.
void SimShortcuts::take_elsewhere(HotKey key) {
  std::lock_guard lock(mutex_);
  taken_elsewhere_.push_back(std::move(key));
}

// error_ is checked before the lock. It is fixed at construction, so an autostart built with an
// error fails every call, and enabled_ then never changes.
Result<bool> SimAutostart::is_enabled() {
  if (error_) return fail(*error_);
  return enabled_now();
}

Result<> SimAutostart::enable() {
  return set(true);
}
Result<> SimAutostart::disable() {
  return set(false);
}

// Shared by enable() and disable(). On the error path the flag is left as it was.
Result<> SimAutostart::set(bool enabled) {
  if (error_) return fail(*error_);
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  return {};
}

bool SimAutostart::enabled_now() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

SimPaths::SimPaths(std::string identifier, std::optional<std::string> config_dir_error,
                   std::optional<std::filesystem::path> current_exe,
                   std::optional<std::string> current_exe_error)
    : system_(std::move(identifier)),
      config_dir_error_(std::move(config_dir_error)),
      current_exe_(std::move(current_exe)),
      current_exe_error_(std::move(current_exe_error)) {}

// A scripted error wins over the real folder.
Result<std::filesystem::path> SimPaths::app_config_dir() {
  if (config_dir_error_) return fail(*config_dir_error_);
  return system_.app_config_dir();
}

// Precedence: a scripted error, then a scripted path, then the running program's real path.
Result<std::filesystem::path> SimPaths::current_exe() {
  if (current_exe_error_) return fail(*current_exe_error_);
  if (current_exe_) return *current_exe_;
  return system_.current_exe();
}

}  // namespace orvelle::platform::sim
