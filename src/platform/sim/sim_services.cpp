/*
 * Simulated hotkey registry, start-at-login switch and paths, each driven by values a test
 * injects. SimShortcuts keeps the program's own combinations plus a list a test marks as held by
 * another application, and carries out registration on the main thread. SimAutostart and SimPaths
 * return an injected error before doing anything else.
 */
#include "platform/sim/sim_services.h"

#include <algorithm>
#include <utility>

#include "platform/sim/sim_shell.h"

namespace orvelle::platform::sim {

// Same fixed order as the platform display text: Control, Alt, Shift, Super, then the key name,
// e.g. "Alt+Super+F5".
std::string hotkey_text(const HotKey& key) {
  std::string text;
  const std::pair<std::uint32_t, const char*> names[] = {{modifier::control, "Control+"},
                                                         {modifier::alt, "Alt+"},
                                                         {modifier::shift, "Shift+"},
                                                         {modifier::super, "Super+"}};
  for (const auto& [bit, name] : names) {
    if (key.modifiers & bit) text += name;
  }
  return text + key.key;
}

Result<> SimShortcuts::register_hotkey(const HotKey& key) {
  // Runs inline on the main thread; any other thread has the job run there and waits for it.
  if (app_.is_main_thread()) return register_here(key);
  // Registration belongs to the main thread; a caller elsewhere waits for its answer.
  auto answer = app_.run_on_main_and_wait([this, key] { return register_here(key); });
  // The outer result fails when the job could not be run on the main thread; otherwise the job's
  // own answer is returned.
  if (!answer) return std::unexpected(answer.error());
  return *answer;
}

Result<> SimShortcuts::register_here(const HotKey& key) {
  std::lock_guard lock(mutex_);
  // The program's own duplicate is checked first, so a combination that is both registered and
  // taken elsewhere reports "already registered".
  if (std::ranges::find(registered_, key) != registered_.end()) {
    return fail("hotkey " + hotkey_text(key) + " is already registered");
  }
  if (std::ranges::find(taken_elsewhere_, key) != taken_elsewhere_.end()) {
    return fail("hotkey " + hotkey_text(key) + " is already registered by another application");
  }
  registered_.push_back(key);
  return {};
}

Result<> SimShortcuts::unregister_all() {
  if (!app_.is_main_thread()) {
    // Off the main thread it resubmits itself; there is_main_thread() holds and the list is
    // cleared. Combinations taken elsewhere are kept.
    auto answer = app_.run_on_main_and_wait([this] { return unregister_all(); });
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  }
  std::lock_guard lock(mutex_);
  registered_.clear();
  return {};
}

std::vector<HotKey> SimShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool SimShortcuts::is_registered(const HotKey& key) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(registered_, key) != registered_.end();
}

// Later registrations of this combination fail as held by another application; no shown code
// removes it again.
void SimShortcuts::take_elsewhere(HotKey key) {
  std::lock_guard lock(mutex_);
  taken_elsewhere_.push_back(std::move(key));
}

Result<bool> SimAutostart::is_enabled() {
  // The injected error wins over the stored state, so every call fails while it is set.
  if (error_) return fail(*error_);
  return enabled_now();
}

Result<> SimAutostart::enable() {
  return set(true);
}
Result<> SimAutostart::disable() {
  return set(false);
}

Result<> SimAutostart::set(bool enabled) {
  // The error is checked before the lock, so a failing call leaves enabled_ unchanged.
  if (error_) return fail(*error_);
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  return {};
}

// Reads the state without the injected error, for tests.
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

Result<std::filesystem::path> SimPaths::app_config_dir() {
  if (config_dir_error_) return fail(*config_dir_error_);
  return system_.app_config_dir();
}

Result<std::filesystem::path> SimPaths::current_exe() {
  if (current_exe_error_) return fail(*current_exe_error_);
  // An injected error wins over an injected path, which in turn wins over system_'s answer.
  if (current_exe_) return *current_exe_;
  return system_.current_exe();
}

}  // namespace orvelle::platform::sim
