#include "shell/setup.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "audio/audio_thread.h"
#include "platform/shell.h"
#include "shell/app_state.h"
#include "shell/page_commands.h"
#include "shell/settings.h"

namespace orvelle {

namespace {

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

// Switches start at login on; true when it was.
bool enable_login_start(platform::App& app) {
  auto executable = app.paths().current_exe();
  if (!executable || inside_target_folder(*executable)) return false;
  return app.autostart().enable().has_value();
}

}  // namespace

bool inside_target_folder(const std::filesystem::path& executable) {
  for (const auto& component : executable) {
    if (component.native() == "target") return true;
  }
  return false;
}

Result<> setup_app(platform::App& app, const Backends& backends) {
  auto state = app.state<AppState>();
  if (!state) return std::unexpected(state.error());
  AppState& app_state = **state;

  const bool demo = std::getenv("ORVELLE_DEMO") != nullptr;
  std::optional<std::filesystem::path> settings_folder;
  if (demo) {
    settings_folder = app.paths().temp_dir() / "orvelle-demo";
  } else if (auto folder = app.paths().app_config_dir()) {
    settings_folder = std::move(*folder);
  }

  bool first_run = false;
  bool login_enabled = false;
  // Without a settings folder nothing is read or written for the whole run: the defaults stored
  // at start-up stay, and no later save finds a path.
  if (settings_folder) {
    const auto settings_path = *settings_folder / "settings.json";
    migrate_legacy_settings(*settings_folder);
    // Decided after the migration, so a copied legacy file makes this an ordinary start.
    first_run = !demo && !path_exists(settings_path);

    Settings settings = load_settings(settings_path);
    repair_settings(settings);
    (void)app.emit("settings", page_settings(settings).dump());
    app_state.settings.set(std::move(settings));
    app_state.settings_path.set(settings_path);
    save_settings(app_state);

    if (first_run) login_enabled = enable_login_start(app);
  }

  if (first_run) {
    std::string text = kFirstRunText;
    if (login_enabled) text += kFirstRunLoginSentence;
    (void)app.dialogs().show(
        platform::MessageDialog{
            .title = kFirstRunTitle, .text = std::move(text), .kind = platform::MessageKind::Info},
        nullptr);
  }

  // The audio thread, then its switch sender: a change before that is stored but not sent.
  if (auto started = start_audio_thread(app, backends.audio_host); !started) return started;
  return {};
}

}  // namespace orvelle
