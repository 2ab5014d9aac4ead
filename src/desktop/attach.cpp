#include "desktop/attach.h"

#include <chrono>
#include <cstdint>

namespace orvelle {

namespace {

using platform::kNoWindow;
using platform::Win32;
using platform::WindowHandle;
namespace win32 = platform::win32;

// What the desktop shell is asked, so that it makes the "WorkerW" behind its icons.
constexpr std::uintptr_t kSpawnWparam = 0x0D;
constexpr std::intptr_t kSpawnLparam = 1;
constexpr std::chrono::milliseconds kShellTimeout{1000};

std::shared_ptr<Win32> windowing(platform::App& app) {
  auto layer = app.state<Win32>();
  return layer ? *layer : nullptr;
}

std::optional<WindowHandle> handle_of(Win32* desktop,
                                      const std::shared_ptr<platform::Window>& window) {
  if (desktop == nullptr) return std::nullopt;
  return desktop->window_handle(window);
}

void embed(Win32& desktop, WindowHandle hwnd) {
  const WindowHandle progman = desktop.find_window(win32::kProgman);
  if (progman == kNoWindow) return;
  // Whether it answered in time is not looked at: the search below tells.
  (void)desktop.send_message_timeout(progman, win32::kSpawnWorker, kSpawnWparam, kSpawnLparam,
                                     win32::kSmtoNormal, kShellTimeout);
  WindowHandle found = kNoWindow;
  (void)desktop.enum_windows(
      [&](WindowHandle candidate) { return find_worker_w(desktop, candidate, found); });
  if (found == kNoWindow) found = desktop.find_window_ex(progman, kNoWindow, win32::kWorkerW);
  if (found == kNoWindow) return;
  (void)desktop.set_parent(hwnd, found);
}

void place_over_primary(Win32& desktop, WindowHandle hwnd) {
  // The primary monitor itself: Windows's MonitorFromPoint((0, 0), MONITOR_DEFAULTTOPRIMARY)
  // names it only because Windows keeps it at the origin.
  const auto monitor = desktop.get_monitor_info(desktop.primary_monitor());
  if (!monitor) return;
  const platform::Rect& area = monitor->monitor;
  platform::Point at{area.left, area.top};
  if (const WindowHandle parent = desktop.get_parent(hwnd); parent != kNoWindow) {
    at = desktop.screen_to_client(parent, at).value_or(at);
  }
  (void)desktop.set_window_pos(hwnd, platform::InsertAfter::top, at.x, at.y, area.width(),
                               area.height(), win32::kSwpNoZOrder | win32::kSwpNoActivate);
}

}  // namespace

void attach_to_desktop(platform::App& app, const std::shared_ptr<platform::Window>& window,
                       bool clickable) {
  if (!window) return;
  // The shell's own sizing first; the placement through the windowing layer below has the last
  // word, as the handle query waits for the main thread to have carried both out.
  if (auto monitor = window->primary_monitor(); monitor && *monitor) {
    (void)window->set_size((*monitor)->size);
    (void)window->set_position((*monitor)->position);
  }
  const auto desktop = windowing(app);
  const auto hwnd = handle_of(desktop.get(), window);
  if (!hwnd) return;

  if (const auto style = desktop->get_window_long_ptr(*hwnd, win32::kGwlExStyle)) {
    (void)desktop->set_window_long_ptr(*hwnd, win32::kGwlExStyle,
                                       *style | win32::kWsExNoActivate | win32::kWsExToolWindow);
  }
  if (clickable) {
    (void)desktop->set_parent(*hwnd, kNoWindow);
  } else {
    embed(*desktop, *hwnd);
  }
  place_over_primary(*desktop, *hwnd);
  push_to_bottom(app, window, clickable);
}

void push_to_bottom(platform::App& app, const std::shared_ptr<platform::Window>& window,
                    bool clickable) {
  if (!clickable) return;
  const auto desktop = windowing(app);
  const auto hwnd = handle_of(desktop.get(), window);
  if (!hwnd) return;
  (void)desktop->set_window_pos(*hwnd, platform::InsertAfter::bottom, 0, 0, 0, 0,
                                win32::kSwpNoSize | win32::kSwpNoMove | win32::kSwpNoActivate);
}

bool find_worker_w(Win32& desktop, WindowHandle candidate, WindowHandle& found) {
  if (desktop.find_window_ex(candidate, kNoWindow, win32::kIconView) != kNoWindow) {
    // A host with no WorkerW after it leaves an earlier find in place.
    const WindowHandle worker = desktop.find_window_ex(kNoWindow, candidate, win32::kWorkerW);
    if (worker != kNoWindow) found = worker;
  }
  return true;
}

}  // namespace orvelle
