// The covered-by-windows walk on a real X server with a window manager, over 20 windows of
// another client above a wallpaper in the desktop's WorkerW. Run under
// tests/support/with-display.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/linux/x11/win32_x11.h"
#include "desktop/region.h"
#include "desktop/wallpaper.h"

// Last: Xlib's macros would clash with the names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvelle {
namespace {

using platform::WindowHandle;
namespace win32 = platform::win32;

struct Client {
  Display* display = XOpenDisplay(nullptr);
  ~Client() {
    if (display != nullptr) XCloseDisplay(display);
  }
  ::Window create(const char* class_name, int x, int y, int width, int height, bool shown) {
    const ::Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0);
    std::string instance = "orvelle-bench";
    std::string name = class_name;
    XClassHint hint{instance.data(), name.data()};
    XSetClassHint(display, window, &hint);
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = x;
    size.y = y;
    size.width = width;
    size.height = height;
    XSetWMNormalHints(display, window, &size);
    XSelectInput(display, window, PropertyChangeMask);
    if (shown) XMapWindow(display, window);
    XSync(display, False);
    return window;
  }
};

void CoveredTestWith20WindowsAbove(benchmark::State& run) {
  auto opened = platform::x11::X11Desktop::open();
  Client client;
  if (!opened || client.display == nullptr) {
    run.SkipWithError("no X display");
    return;
  }
  auto& layer = **opened;
  const WindowHandle wallpaper{client.create("OrvelleBenchWallpaper", 0, 0, 1920, 1080, false)};
  (void)layer.set_parent(wallpaper, layer.find_window(win32::kWorkerW));
  XMapWindow(client.display, static_cast<::Window>(wallpaper));
  // Small enough that the 20 of them never cover the screen wherever they are put: the walk
  // goes past every one of them.
  std::vector<WindowHandle> windows;
  for (int i = 0; i < 20; ++i) {
    const ::Window window =
        client.create("OrvelleBenchApp", (i % 5) * 300, (i / 5) * 200, 200, 150, true);
    windows.push_back(WindowHandle{window});
  }
  // Until the window manager has taken every window.
  XSelectInput(client.display, DefaultRootWindow(client.display), PropertyChangeMask);
  XSync(client.display, False);
  const auto managed = [&] {
    return std::ranges::all_of(windows, [&](WindowHandle window) {
      return layer.dwm_extended_frame_bounds(window).has_value();
    });
  };
  while (!managed()) {
    XEvent event;
    XNextEvent(client.display, &event);
  }
  std::int64_t covered = 0;
  std::int64_t visited = 0;
  for (auto _ : run) {
    OcclusionWalk walk{.root = layer.get_ancestor(wallpaper, win32::kGaRoot),
                       .progman = layer.find_window(win32::kProgman),
                       .region = Region(layer.get_window_rect(wallpaper).value())};
    (void)layer.enum_windows([&](WindowHandle candidate) {
      ++visited;
      return occlusion_enum_proc(layer, candidate, walk);
    });
    covered += walk.covered ? 1 : 0;
  }
  run.counters["windows_visited"] =
      benchmark::Counter(static_cast<double>(visited), benchmark::Counter::kAvgIterations);
  if (covered > 0) run.SkipWithError("the wallpaper counted as covered");
}
BENCHMARK(CoveredTestWith20WindowsAbove)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvelle

BENCHMARK_MAIN();
