// The real program following a real MPRIS player on the session bus: the media-session source
// over the MPRIS backend, the watcher and the real page in WebKitGTK, which names the player.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "backends/linux/gtk/shell_gtk.h"
#include "media/session_source.h"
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
      {}, testing::kPageStartPatience,
      Backends{.session_source = session_source_factory(platform::request_media_session_manager)});

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(*shown, (json{{"title", "Paper Lanterns"}, {"player", "Chromium"}}));
}

}  // namespace
}  // namespace orvelle
