// The real program with nothing playing and its window hidden: the main thread sleeps between
// the media watcher's passes, woken only by what a pass asks of it.
#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_source.h"
#include "platform/linux/gtk/gtk_app.h"
#include "shell/backends.h"
#include "support/gtk_page.h"
#include "util/channel.h"

namespace orvelle {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::gtk::GtkApp;

constexpr auto kPatience = 30s;

// Main-loop wake-ups: polls of the main context that slept (a poll without a time-out of 0)
// and came back.
std::atomic<int> wakeups{0};

gint counting_poll(GPollFD* fds, guint count, gint timeout) {
  const gint ready = g_poll(fds, count, timeout);
  if (timeout != 0) wakeups.fetch_add(1);
  return ready;
}

// A media source where nothing ever plays, which tells each poll: one per pass of the watcher.
class CountedPolls final : public MediaSource {
 public:
  explicit CountedPolls(Sender<bool> polled) : polled_(std::move(polled)) {}
  std::optional<Track> current_track() override {
    polled_.send(true);
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> artwork_bytes(const Track&) override {
    return std::nullopt;
  }
  void send_control(const std::optional<Track>&, MediaCommand) override {}

 private:
  Sender<bool> polled_;
};

// Waits for `passes` more polls; false when they did not come.
bool after_passes(Receiver<bool>& polls, int passes) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (int seen = 0; seen < passes; ++seen) {
    if (!std::holds_alternative<bool>(polls.receive_until(deadline))) return false;
  }
  return true;
}

// The page counts the "now-playing" events it gets.
constexpr const char* kCountNowPlaying =
    "window.nowPlayingSeen = 0; await nativeBridge.event.listen('now-playing', "
    "() => { ++window.nowPlayingSeen; }); return true;";

// A pass asks the main thread for the window's visibility and native handle: a handful of
// wake-ups. A timer or a poll of its own, or an event for the page each pass, would add more.
constexpr int kWakeupsPerPass = 6;

TEST(IdleProgram, TheMainLoopWakesOnlyForTheWatchersPassesAndThePageHearsNothingNew) {
  constexpr int kPasses = 5;
  auto [polled, polls] = make_channel<bool>();
  Backends backends;
  backends.session_source = [polled = polled]() -> std::unique_ptr<MediaSource> {
    return std::make_unique<CountedPolls>(polled);
  };
  Result<json> listening = fail("the page was never asked");
  Result<json> heard = fail("the page was never asked");
  bool passed = false;
  int counted = -1;
  bool hidden = false;
  const int code = testing::run_program(
      [&](std::weak_ptr<GtkApp> weak) {
        auto app = weak.lock();
        if (!app) return false;
        listening = testing::run_in_page(app, "main", kCountNowPlaying, kPatience);
        // The first pass after the page listens sends it what it has: nothing plays.
        passed = after_passes(polls, 2);
        (void)app->run_on_main_and_wait([] {
          g_main_context_set_poll_func(g_main_context_default(), counting_poll);
          return true;
        });
        const int start = wakeups.load();
        passed = passed && after_passes(polls, kPasses);
        counted = wakeups.load() - start;
        (void)app->run_on_main_and_wait([] {
          g_main_context_set_poll_func(g_main_context_default(), g_poll);
          return true;
        });
        hidden = app->get_window("main")->is_visible() == false;
        heard = testing::run_in_page(app, "main", "return window.nowPlayingSeen;", kPatience);
        app->exit(0);
        return true;
      },
      {}, std::chrono::seconds(30), std::move(backends));

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(listening.has_value()) << listening.error().message;
  ASSERT_TRUE(passed) << "the watcher stopped polling";
  ASSERT_TRUE(heard.has_value()) << heard.error().message;
  EXPECT_TRUE(hidden) << "nothing plays, so the wallpaper stays hidden";
  EXPECT_LE(counted, kPasses * kWakeupsPerPass)
      << counted << " wake-ups in " << kPasses << " passes";
  // At most the one pass that ran as the page began to listen told it that nothing plays.
  EXPECT_LE(*heard, 1) << "now-playing events while nothing changed";
}

}  // namespace
}  // namespace orvelle
