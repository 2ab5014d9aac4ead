// The real program with nothing playing and its window hidden: the main thread sleeps between
// the media watcher's passes, woken only by what a pass asks of it, and the page, which nobody
// sees, is handed nothing to run.
#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/backends.h"
#include "backends/linux/gtk/shell_gtk.h"
#include "media/media_source.h"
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

// Nothing plays; tells the test of every pass the watcher makes.
class NothingPlays final : public MediaSource {
 public:
  explicit NothingPlays(Sender<int> passes) : passes_(std::move(passes)) {}
  std::optional<Track> current_track() override {
    passes_.send(1);
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> artwork_bytes(const Track&) override {
    return std::nullopt;
  }
  void send_control(const std::optional<Track>&, MediaCommand) override {}

 private:
  Sender<int> passes_;
};

// Waits for `count` more passes; false when they do not come.
bool wait_for_passes(Receiver<int>& passes, int count) {
  for (int seen = 0; seen < count; ++seen) {
    auto got = passes.receive_until(std::chrono::steady_clock::now() + kPatience);
    if (!std::holds_alternative<int>(got)) return false;
  }
  return true;
}

// A pass asks the main thread for the window's visibility and native handle and hands it the
// pass's event to keep for the page: a handful of wake-ups. A timer or a poll of its own would
// add dozens a second on top.
constexpr int kWakeupsPerPass = 5;

TEST(IdleProgram, AHiddenPagesMainLoopAndPageWakeOnlyForTheWatchersPasses) {
  constexpr int kPasses = 5;
  auto [pass_sender, pass_receiver] = make_channel<int>();
  Result<json> counting = fail("the page was never asked");
  Result<json> while_hidden = fail("the page was never asked");
  Result<json> once_shown = fail("the page was never asked");
  bool passes_came = false;
  int counted = -1;
  bool hidden = false;
  const int code = testing::run_program(
      [&](std::weak_ptr<GtkApp> weak) {
        auto app = weak.lock();
        if (!app) return false;
        // The page counts the "now-playing" events it is given.
        counting = testing::run_in_page(
            app, "main",
            "window.nowPlayingSeen = 0; await nativeBridge.event.listen('now-playing', "
            "() => { window.nowPlayingSeen++; }); return true;",
            kPatience);
        // From a pass on, the window has been hidden for good.
        if (!wait_for_passes(pass_receiver, 2)) return false;
        (void)app->run_on_main_and_wait([] {
          g_main_context_set_poll_func(g_main_context_default(), counting_poll);
          return true;
        });
        const int start = wakeups.load();
        passes_came = wait_for_passes(pass_receiver, kPasses);
        counted = wakeups.load() - start;
        (void)app->run_on_main_and_wait([] {
          g_main_context_set_poll_func(g_main_context_default(), g_poll);
          return true;
        });
        hidden = app->get_window("main")->is_visible() == false;
        while_hidden =
            testing::run_in_page(app, "main", "return window.nowPlayingSeen;", kPatience);
        // Seen again, the page is given the latest event it was kept.
        (void)app->get_window("main")->show();
        once_shown = testing::run_in_page(
            app, "main",
            "while (window.nowPlayingSeen === 0) await new Promise((r) => setTimeout(r, 10)); "
            "return window.nowPlayingSeen;",
            kPatience);
        app->exit(0);
        return true;
      },
      {}, kPatience, Backends{.session_source = [passes = pass_sender] {
        return std::make_unique<NothingPlays>(passes);
      }});

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(counting.has_value()) << counting.error().message;
  ASSERT_TRUE(passes_came) << "the watcher stopped passing";
  EXPECT_TRUE(hidden) << "nothing plays, so the wallpaper stays hidden";
  EXPECT_LE(counted, kPasses * kWakeupsPerPass)
      << counted << " wake-ups in " << kPasses << " passes";
  ASSERT_TRUE(while_hidden.has_value()) << while_hidden.error().message;
  EXPECT_EQ(*while_hidden, 0) << "a hidden page ran the events of passes nobody saw";
  ASSERT_TRUE(once_shown.has_value()) << once_shown.error().message;
  EXPECT_GE(*once_shown, 1);
}

}  // namespace
}  // namespace orvelle
