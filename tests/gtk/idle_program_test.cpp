// The real program with nothing playing and its window hidden: the main thread sleeps between
// the media watcher's passes, woken only by what a pass asks of it.
#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "backends/linux/gtk/shell_gtk.h"
#include "support/gtk_page.h"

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

// Resolves after the page has received `passes` more "now-playing" events: one per pass of the
// media watcher.
std::string after_passes(int passes) {
  return "let seen = 0; await new Promise((done) => nativeBridge.event.listen('now-playing', "
         "() => { if (++seen === " +
         std::to_string(passes) + ") done(); })); return seen;";
}

// A pass asks the main thread for the window's visibility and native handle and hands it an
// event for the page, whose delivery is answered: a handful of wake-ups. A timer or a poll of
// its own would add dozens a second on top.
constexpr int kWakeupsPerPass = 6;

TEST(IdleProgram, TheMainLoopWakesOnlyForTheWatchersPasses) {
  constexpr int kPasses = 5;
  Result<json> first = fail("the page was never asked");
  Result<json> later = fail("the page was never asked");
  int counted = -1;
  bool hidden = false;
  const int code = testing::run_program([&](std::weak_ptr<GtkApp> weak) {
    auto app = weak.lock();
    if (!app) return false;
    (void)app->run_on_main_and_wait([] {
      g_main_context_set_poll_func(g_main_context_default(), counting_poll);
      return true;
    });
    first = testing::run_in_page(app, "main", after_passes(1), kPatience);
    const int start = wakeups.load();
    later = testing::run_in_page(app, "main", after_passes(kPasses), kPatience);
    counted = wakeups.load() - start;
    hidden = app->get_window("main")->is_visible() == false;
    (void)app->run_on_main_and_wait([] {
      g_main_context_set_poll_func(g_main_context_default(), g_poll);
      return true;
    });
    app->exit(0);
    return true;
  });

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(later.has_value()) << later.error().message;
  EXPECT_TRUE(hidden) << "nothing plays, so the wallpaper stays hidden";
  EXPECT_LE(counted, kPasses * kWakeupsPerPass)
      << counted << " wake-ups in " << kPasses << " passes";
}

}  // namespace
}  // namespace orvelle
