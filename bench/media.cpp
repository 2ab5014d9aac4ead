// The media watcher's costs: a large cover turned into a data URL, and one pass of the watcher
// (poll, store, send, refresh) for a track whose cover it already has.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/startup.h"
#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "desktop/wallpaper.h"
#include "media/artwork_url.h"
#include "media/media_watcher.h"
#include "support/manual_clock.h"

namespace orvelle {
namespace {

std::vector<std::uint8_t> cover(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t noise = 12345;
  for (auto& byte : bytes) {
    noise = noise * 1664525 + 1013904223;
    byte = static_cast<std::uint8_t>(noise >> 24);
  }
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
  std::copy(std::begin(png), std::end(png), bytes.begin());
  return bytes;
}

void ArtworkDataUrl5MiB(benchmark::State& state) {
  const auto bytes = cover(5 * 1024 * 1024);
  for (auto _ : state) {
    auto url = artwork_data_url(bytes);
    benchmark::DoNotOptimize(url->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(ArtworkDataUrl5MiB)->Unit(benchmark::kMillisecond);

// One playing track with a 1 MiB cover.
class OneTrack final : public MediaSource {
 public:
  std::optional<Track> current_track() override {
    return Track{.player = "Spotify",
                 .title = "A Song With A Title",
                 .artist = "Some Artist",
                 .album = "Some Album",
                 .playing = true,
                 .position_ms = 63500,
                 .duration_ms = 215000,
                 .key = "Spotify|A Song With A Title|Some Artist|Some Album"};
  }
  std::optional<std::vector<std::uint8_t>> artwork_bytes(const Track&) override { return cover_; }
  void send_control(const std::optional<Track>&, MediaCommand) override {}

 private:
  std::vector<std::uint8_t> cover_ = cover(1024 * 1024);
};

void WatcherPassWithCachedCover(benchmark::State& state) {
  auto app = platform::sim::SimApp::build(assemble_shell(), build_context()).value();
  auto [sender, receiver] = make_channel<MediaCommand>();
  // Every wait times out at once and nothing sleeps: only the pass's own work is measured.
  testing::ManualClock clock;
  MediaWatcher watcher(app, std::make_unique<OneTrack>(), clock,
                       [](platform::App& app) { refresh_wallpaper(app); });
  watcher.pass(receiver);  // reads and sends the cover
  std::size_t passes = 0;
  for (auto _ : state) {
    if (!watcher.pass(receiver)) state.SkipWithError("the watcher ended");
    // The simulated shell keeps every event; let it forget them now and then.
    if (++passes % 1024 == 0) app->clear_emitted();
  }
}
BENCHMARK(WatcherPassWithCachedCover)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvelle

BENCHMARK_MAIN();
