// One desktop refresh of a shown wallpaper on the simulated desktop, with 50 windows above it
// that leave part of it uncovered, so that the covered-by-windows test walks past all of them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "backends/sim/shell_sim.h"
#include "backends/sim/win32_sim.h"
#include "config/context.h"
#include "core/app_state.h"
#include "desktop/wallpaper.h"

namespace orvelle {
namespace {

void RefreshWith50WindowsAbove(benchmark::State& run) {
  auto state = std::make_shared<AppState>(default_settings());
  state->track.set(Track{.title = "Song", .playing = true, .key = "song"});
  auto desktop = std::make_shared<platform::sim::SimDesktop>();
  desktop->add_shell();
  platform::ShellBuilder builder;
  builder.state.manage(state);
  builder.state.manage<platform::Win32>(desktop);
  auto app = platform::sim::SimApp::build(std::move(builder), build_context()).value();
  if (!app->start([](platform::App&, platform::RunEvent&) {})) {
    run.SkipWithError("the simulated shell did not start");
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  refresh_wallpaper(*app, now);  // attaches and shows it
  for (int i = 0; i < 50; ++i) {
    // Overlapping windows over the left part of the screen; the right edge stays free.
    const int x = (i % 10) * 150;
    const int y = (i / 10) * 200;
    desktop->add_window({.class_name = "App", .rect = {x, y, x + 400, y + 300}});
  }
  for (auto _ : run)
    refresh_wallpaper(*app, now);
  if (state->occluded.get()) run.SkipWithError("the wallpaper counted as covered");
}
BENCHMARK(RefreshWith50WindowsAbove)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvelle

BENCHMARK_MAIN();
