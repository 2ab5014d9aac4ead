#include "desktop/run_events.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "config/context.h"
#include "core/app_state.h"
#include "desktop/wallpaper.h"
#include "util/clock.h"
#include "util/diagnostic.h"

namespace orvelle {

namespace {

Result<> start_retry_thread(platform::AppHandle app, std::uint32_t attempt,
                            std::chrono::milliseconds interval) {
  // Nobody waits for it: it holds its own handle, and ends right after posting.
  try {
    std::jthread(recreate_retry_thread, std::move(app), attempt, interval).detach();
    return {};
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
}

// Both steps of making a window; a failure of either is handled alike.
Result<> build_window(platform::App& app, const platform::WindowConfig& record) {
  auto builder = app.window_builder(record);
  if (!builder) return std::unexpected(builder.error());
  if (auto window = (*builder)->build(); !window) return std::unexpected(window.error());
  return {};
}

}  // namespace

void handle_run_event(platform::App& app, platform::RunEvent& event) {
  if (auto* destroyed = std::get_if<platform::run_event::WindowDestroyed>(&event)) {
    if (destroyed->label != kMainWindow) return;
    // On the main thread this runs at once; a loop that has ended has nothing left to show.
    (void)app.run_on_main([handle = app.handle()] { recreate_main_window(*handle, 1); });
  } else if (auto* exit = std::get_if<platform::run_event::ExitRequested>(&event)) {
    // Only the shell asks without a code, when its last window is gone: the tray, shortcuts and
    // workers keep running while "main" is being built again.
    if (!exit->code) exit->prevent_exit();
  } else if (std::holds_alternative<platform::run_event::ScreenChanged>(event)) {
    place_wallpaper_again(app);
  }
}

void recreate_main_window(platform::App& app, std::uint32_t attempt) {
  const auto state = app.state<AppState>();
  if (state && (*state)->quitting.get()) return;
  // Someone else built it meanwhile: this chain of attempts has nothing left to do.
  if (app.get_window(kMainWindow)) return;
  const auto& records = app.context().windows;
  const auto record =
      std::ranges::find(records, std::string_view(kMainWindow), &platform::WindowConfig::label);
  if (record == records.end()) return;

  const auto built = build_window(app, *record);
  if (built) {
    // The new page starts seen and playing: the next refresh tests it afresh, and tells it (line,
    // "occluded", hidden content) when it is covered still.
    if (state) (*state)->occluded.set(false);
    write_diagnostic("[wallpaper] window was destroyed (Explorer restarted?); recreated it");
    return;
  }
  const std::string& error = built.error().message;
  if (attempt >= kLastRecreateAttempt) {
    write_diagnostic("[wallpaper] couldn't recreate the window: " + error);
    return;
  }
  if (attempt == 1) {
    write_diagnostic("[wallpaper] window was destroyed; retrying until WebView2 is ready (" +
                     error + ")");
  }
  // Without a thread there is no later attempt: this failure is the last one.
  // The interval is read here, on the main thread: the retry thread touches no AppState field.
  const auto interval = state ? (*state)->recreate_retry_interval.get() : kRecreateRetryInterval;
  if (!start_retry_thread(app.handle(), attempt, interval)) {
    write_diagnostic("[wallpaper] couldn't recreate the window: " + error);
  }
}

void recreate_retry_thread(platform::AppHandle app, std::uint32_t attempt,
                           std::chrono::milliseconds interval) {
  real_clock().sleep_for(interval);
  // The task gets a clone of its own; ours keeps the application alive until the post has
  // returned, however soon the main thread runs and drops the task.
  (void)app->run_on_main([app, attempt] { recreate_main_window(*app, attempt + 1); });
}

}  // namespace orvelle
