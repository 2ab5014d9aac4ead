#include "app/setup.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "audio/audio_thread.h"
#include "core/app_state.h"
#include "core/page_settings.h"
#include "core/settings_file.h"
#include "desktop/shortcuts.h"
#include "desktop/tray_menu.h"
#include "desktop/wallpaper.h"
#include "media/media_watcher.h"
#include "platform/autostart.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "updates/schedule.h"
#include "updates/self_install.h"
#include "updates/update_flow.h"
#include "util/diagnostic.h"
#include "util/private_folder.h"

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
  if (!executable || inside_target_folder(*executable) ||
      inside_folder(*executable, build_output_folder())) {
    return false;
  }
  return app.autostart().enable().has_value();
}

}  // namespace

bool inside_target_folder(const std::filesystem::path& executable) {
  for (const auto& component : executable) {
    if (component.native() == "target") return true;
  }
  return false;
}

std::filesystem::path build_output_folder() {
  return ORVELLE_BUILD_DIR;
}

bool inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Symbolic links and "." or ".." must not hide that the two are the same place.
  const auto resolved = [](const std::filesystem::path& p) {
    std::error_code error;
    auto real = std::filesystem::weakly_canonical(p, error);
    return error ? p.lexically_normal() : real;
  };
  const auto inner = resolved(path);
  auto outer = resolved(folder);
  if (!outer.has_filename()) outer = outer.parent_path();  // "build/" names the folder build
  auto at = inner.begin();
  for (const auto& component : outer) {
    if (at == inner.end() || *at != component) return false;
    ++at;
  }
  return at != inner.end();
}

Result<> setup_app(platform::App& app, const Backends& backends) {
  auto state = app.state<AppState>();
  if (!state) return std::unexpected(state.error());
  AppState& app_state = **state;

  // The desktop's windows are reached only now that this start is known to be the running one.
  if (backends.open_windowing) {
    if (auto windowing = backends.open_windowing()) {
      app.manage<platform::Win32>(std::move(*windowing));
    } else {
      write_diagnostic("[wallpaper] couldn't reach the desktop's windows: " +
                       windowing.error().message);
    }
  }

  const bool demo = app.context().run_mode == platform::RunMode::Demo;
  std::optional<std::filesystem::path> settings_folder;
  if (demo) {
    // The temporary folder is shared by every user here: the demo's settings go in there only
    // while their folder is this user's alone.
    if (auto folder = private_folder(app.paths().temp_dir() / "orvelle-demo")) {
      settings_folder = std::move(*folder);
    }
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

    // A file that cannot be read is moved aside here, so that the save below does not destroy it.
    auto [settings, may_write] = load_start_settings(settings_path);
    repair_settings(settings);
    send_page_settings(app, settings);
    app_state.settings.set(std::move(settings));
    if (may_write) app_state.settings_path.set(settings_path);
    save_settings(app_state);

    if (first_run) login_enabled = enable_login_start(app);
  }

  // From the settings stored above and the start-at-login state just left. A tray that cannot
  // be built ends the start here, before the dialog, the shortcuts and the workers.
  if (auto built = build_tray(app); !built) return built;

  if (first_run) {
    std::string text = kFirstRunText;
    if (login_enabled) text += kFirstRunLoginSentence;
    (void)app.dialogs().show(
        platform::MessageDialog{
            .title = kFirstRunTitle, .text = std::move(text), .kind = platform::MessageKind::Info},
        nullptr);
  }

  register_shortcuts(app);

  // What a killed or failed update left beside the program goes; a failed one is reported.
  if (auto program = app.paths().current_exe()) {
    std::optional<std::filesystem::path> cache;
    if (auto folder = platform::user_cache_dir()) cache = std::move(*folder);
    updates::sweep_leftovers(*program, cache);
  }
  updates::report_failed_update(app);

  // Worker threads: the update schedule first.
  if (auto started = updates::start_update_schedule(app); !started) {
    return started;
  }

  // The media watcher, then its sender: a request made before it is stored is dropped.
  auto [media_requests, media_commands] = make_channel<MediaCommand>();
  if (auto started = start_media_watcher(app, std::move(media_commands), backends.session_source,
                                         [](platform::App& app) { refresh_wallpaper(app); });
      !started) {
    return started;
  }
  app_state.media_commands.set(std::move(media_requests));

  // The audio thread, then its switch sender: a change before that is stored but not sent.
  if (auto started = start_audio_thread(app, backends.audio_host); !started) return started;
  return {};
}

}  // namespace orvelle
