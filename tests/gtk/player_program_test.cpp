// The real program following a real MPRIS player on the session bus: the media-session source
// over the MPRIS backend, the watcher and the real page in WebKitGTK, which names the player.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/linux/gtk/shell_gtk.h"
#include "media/session_source.h"
#include "mpris/support/test_player.h"
#include "platform/media_sessions.h"
#include "support/gtk_page.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace orvelle {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::gtk::GtkApp;

constexpr auto kPatience = 30s;

// Chromium-based browsers publish every tab as another instance of "chromium".
TEST(PlayerProgram, ShowsABrowserByTheNameItGivesItself) {
  testing::ScopedEnv env;
  env.unset("ORVELLE_DEMO");
  testing::ChildProcess player(
      {ORVELLE_TEST_PYTHON, ORVELLE_MPRIS_TEST_PLAYER, "chromium.instance4242", "Identity=Chromium",
       "DesktopEntry=chromium", "Title=Paper Lanterns", "PlaybackStatus=Playing"});
  ASSERT_EQ(player.read_line(std::chrono::milliseconds(kPatience)), "ready");

  Result<json> shown = fail("the page was never read");
  const int code = testing::run_program(
      [&](std::weak_ptr<GtkApp> weak) {
        if (auto app = weak.lock()) {
          const auto script = testing::once_page_shows(
              "const text = (id) => document.getElementById(id).textContent;",
              R"(text("player") === "Chromium")",
              R"({ title: text("title"), player: text("player") })");
          shown = testing::run_in_page(app, "main", script, kPatience);
        }
        if (auto app = weak.lock()) app->exit(0);
        return true;
      },
      {}, kPatience,
      Backends{.session_source = session_source_factory(platform::request_media_session_manager)});

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(*shown, (json{{"title", "Paper Lanterns"}, {"player", "Chromium"}}));
}

// The page's title once it is `title`; polled, since the page may be between two web processes
// (a call into a page that is being replaced ends with an error or not at all).
Result<std::string> wait_for_title(const std::shared_ptr<GtkApp>& app, const std::string& title) {
  // A new web process on a loaded machine takes longer than a page call.
  const auto deadline = std::chrono::steady_clock::now() + 3 * kPatience;
  Result<json> last = fail("the page was never read");
  while (std::chrono::steady_clock::now() < deadline) {
    last = testing::run_in_page(
        app, "main",
        "const t = document.getElementById(\"title\"); return t ? t.textContent : null;", 5s);
    if (last && *last == title) return title;
    std::this_thread::sleep_for(100ms);
  }
  return fail("the page shows " + (last ? last->dump() : last.error().message));
}

// A web process killed as the kernel's out-of-memory killer kills: the page comes back within
// seconds with the track playing now (changed while no web process ran), and a second kill soon
// after is survived too.
TEST(PlayerProgram, APageWhoseWebProcessIsKilledComesBackWithTheCurrentTrack) {
  testing::ScopedEnv env;
  env.unset("ORVELLE_DEMO");
  testing::TestPlayer player("killedpage", "Test Player", "");
  player.set_track({.title = "Before", .artists = {"The Band"}});
  player.set_status("Playing");

  std::vector<Result<std::string>> titles;
  ::testing::internal::CaptureStderr();
  const int code = testing::run_program(
      [&](std::weak_ptr<GtkApp> weak) {
        const char* shown = "Before";
        for (const char* next : {"First Return", "Second Return"}) {
          auto app = weak.lock();
          if (!app) break;
          titles.push_back(wait_for_title(app, shown));
          const auto pids = testing::web_processes();
          EXPECT_EQ(pids.size(), 1u);
          for (const pid_t pid : pids)
            EXPECT_EQ(::kill(pid, SIGKILL), 0);
          player.set_track({.title = next, .artists = {"The Band"}});
          shown = next;
        }
        if (auto app = weak.lock()) titles.push_back(wait_for_title(app, shown));
        if (auto app = weak.lock()) app->exit(0);
        return true;
      },
      {}, kPatience,
      Backends{.session_source = session_source_factory(platform::request_media_session_manager)});
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(code, 0);
  ASSERT_EQ(titles.size(), 3u);
  for (const auto& title : titles)
    EXPECT_TRUE(title.has_value()) << title.error().message;
  // Killed again soon after its new start, it waits a little before the next.
  const std::string line =
      "[wallpaper] the page's web process ended (it crashed or was killed); loading the page again";
  EXPECT_NE(errors.find(line + "\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find(line + " in 1 s\n"), std::string::npos) << errors;
}

}  // namespace
}  // namespace orvelle
