#include "desktop/wallpaper.h"

#include <memory>
#include <string>
#include <utility>

#include "audio/switch.h"
#include "config/context.h"
#include "core/app_state.h"
#include "desktop/attach.h"
#include "util/clock.h"
#include "util/diagnostic.h"

namespace orvelle {

namespace {

using platform::kNoWindow;
using platform::Win32;
using platform::WindowHandle;
namespace win32 = platform::win32;

struct Decision {
  bool show = false;
  bool clickable = false;
};

Decision decide(AppState& state, std::chrono::steady_clock::time_point now) {
  bool enabled = false;
  Decision decision;
  std::optional<std::chrono::seconds> limit;
  {
    auto settings = state.settings.lock();
    enabled = settings->enabled;
    decision.clickable = settings->clickable;
    limit = hide_limit(settings->hide);
  }
  // Switched off, the pause timer is left as it is: a pause counts from its first refresh.
  if (!enabled) return decision;
  auto track = state.track.lock();
  if (!track->has_value()) return decision;
  auto paused_since = state.paused_since.lock();
  if ((*track)->playing) {
    *paused_since = std::nullopt;
    decision.show = true;
    return decision;
  }
  if (!*paused_since) *paused_since = now;
  const auto elapsed =
      now > **paused_since ? now - **paused_since : std::chrono::steady_clock::duration::zero();
  decision.show = !limit || std::chrono::duration_cast<std::chrono::seconds>(elapsed) < *limit;
  return decision;
}

// Whether the windows above the wallpaper (`hwnd`, whose rectangle `known_rect` is when this
// refresh has read it already) together cover its whole rectangle. Any failure before the walk
// counts as not covered.
bool covered_by_windows(Win32* desktop, std::optional<WindowHandle> hwnd,
                        std::optional<platform::Rect> known_rect) {
  if (desktop == nullptr || !hwnd) return false;
  const auto rect =
      known_rect ? Result<platform::Rect>(*known_rect) : desktop->get_window_rect(*hwnd);
  if (!rect) return false;
  OcclusionWalk walk{.root = desktop->get_ancestor(*hwnd, win32::kGaRoot),
                     .progman = desktop->find_window(win32::kProgman),
                     .region = Region(*rect)};
  (void)desktop->enum_windows(
      [&](WindowHandle candidate) { return occlusion_enum_proc(*desktop, candidate, walk); });
  return walk.covered;
}

// Where the shown window is, and whether it still covers the primary monitor exactly. Monitors
// can change without a word to the program (a monitor defined by hand on an X server comes with
// no RandR notice): any failure to tell counts as still in place.
struct Placed {
  std::optional<platform::Rect> rect;
  bool on_primary_monitor = true;
};
Placed placed(Win32* desktop, std::optional<WindowHandle> hwnd) {
  if (desktop == nullptr || !hwnd) return {};
  const auto monitor = desktop->get_monitor_info(desktop->primary_monitor());
  const auto rect = desktop->get_window_rect(*hwnd);
  if (!rect) return {};
  return {.rect = *rect, .on_primary_monitor = !monitor || *rect == monitor->monitor};
}

}  // namespace

std::optional<std::chrono::seconds> hide_limit(std::string_view hide) {
  if (hide == "never") return std::nullopt;
  if (hide == "10m") return std::chrono::seconds(600);
  return std::chrono::seconds(60);
}

void refresh_wallpaper(platform::App& app) {
  refresh_wallpaper(app, real_clock().now());
}

void refresh_wallpaper(platform::App& app, std::chrono::steady_clock::time_point now) {
  const auto window = app.get_window(kMainWindow);
  if (!window) return;
  const auto found_state = app.state<AppState>();
  if (!found_state) return;
  AppState& state = **found_state;
  const auto found_desktop = app.state<Win32>();
  Win32* const desktop = found_desktop ? found_desktop->get() : nullptr;

  const Decision decision = decide(state, now);
  const bool visible = window->is_visible().value_or(false);
  // What the refresh reads of the desktop (the windows, the monitors) is read once, not once per
  // question; a change it makes is seen.
  std::optional<Win32::HeldReading> reading;
  if (desktop != nullptr && decision.show) reading.emplace(*desktop);
  // The wallpaper's handle, asked of the main thread once; its rectangle while it stays in place.
  std::optional<WindowHandle> hwnd;
  std::optional<platform::Rect> rect;
  if (decision.show && !visible) {
    attach_to_desktop(app, window, decision.clickable);
    // A failed handle query leaves the window hidden; the next refresh tries again.
    if (desktop != nullptr) hwnd = desktop->window_handle(window);
    if (hwnd) (void)desktop->show_window(*hwnd, win32::kSwShowNoActivate);
  } else if (!decision.show && visible) {
    (void)window->hide();
  } else if (decision.show && visible) {
    if (desktop != nullptr) hwnd = desktop->window_handle(window);
    // Off the primary monitor (the monitors changed): placed again as when it was shown.
    const Placed where = placed(desktop, hwnd);
    if (where.on_primary_monitor) {
      // Kept at the bottom: the rectangle stays what it is.
      push_to_bottom(app, window, decision.clickable);
      rect = where.rect;
    } else {
      attach_to_desktop(app, window, decision.clickable);
    }
  }
  update_audio_capture(state, decision.show);

  // Covering counts only for a wallpaper being shown outside demo mode; otherwise the walk, a
  // round of window-system queries every second, is not made at all.
  const bool walks =
      decision.show && app.context().run_mode != platform::RunMode::Demo && desktop != nullptr;
  if (walks && !hwnd) hwnd = desktop->window_handle(window);
  const bool occluded = walks && covered_by_windows(desktop, hwnd, rect);
  reading.reset();
  // Swapped under its lock: each change is reported once, by the refresh that made it.
  if (std::exchange(*state.occluded.lock(), occluded) == occluded) return;
  // Written before the emit, so that it is written even when the emit fails.
  write_diagnostic(std::string("[wallpaper] ") +
                   (occluded ? "covered by windows; pausing" : "visible; resuming"));
  (void)app.emit("occluded", occluded ? "true" : "false");
  // The page stops its background, but a web engine may still composite a view it counts as
  // seen; a covered view is told it is not seen, so that nothing at all is drawn.
  (void)window->set_content_visible(!occluded);
  update_audio_capture(state, decision.show);
}

void place_wallpaper_again(platform::App& app) {
  const auto window = app.get_window(kMainWindow);
  if (!window || !window->is_visible().value_or(false)) return;
  const auto state = app.state<AppState>();
  if (!state) return;
  const bool clickable = (*state)->settings.lock()->clickable;
  attach_to_desktop(app, window, clickable);
}

bool occlusion_enum_proc(Win32& desktop, WindowHandle candidate, OcclusionWalk& walk) {
  // Only the windows above the wallpaper count: the walk ends where they end.
  if (candidate == walk.root || candidate == walk.progman) return false;
  if (!desktop.is_window_visible(candidate)) return true;
  if (desktop.is_iconic(candidate)) return true;
  // A failed query counts as not cloaked.
  if (desktop.dwm_cloaked(candidate).value_or(0) != 0) return true;
  const auto style = desktop.get_window_long_ptr(candidate, win32::kGwlExStyle).value_or(0);
  if ((style & win32::kWsExTransparent) != 0) return true;
  auto rect = desktop.dwm_extended_frame_bounds(candidate);
  if (!rect) rect = desktop.get_window_rect(candidate);
  if (!rect) return true;
  walk.region.subtract(*rect);
  if (!walk.region.empty()) return true;
  walk.covered = true;
  return false;
}

}  // namespace orvelle
