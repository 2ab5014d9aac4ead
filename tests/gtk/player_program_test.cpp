// The real program following a real MPRIS player on the session bus: the media-session source
// over the MPRIS backend, the watcher and the real page in WebKitGTK, which names the player.
#include <signal.h>

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/linux/glib_handles.h"
#include "backends/linux/gtk/shell_gtk.h"
#include "backends/linux/mpris/mpris_values.h"
#include "media/session_source.h"
#include "mpris/support/test_files.h"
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
      {}, testing::kPageStartPatience,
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

// ---- What players publish, huge or missing, as the page shows it ----

struct Usage {
  long program_kb = 0;
  long web_kb = 0;
};

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The resident memory of this process, which runs the program, and of its web process.
Usage usage() {
  Usage found{.program_kb = rss_kb(::getpid())};
  for (const pid_t web : testing::web_processes())
    found.web_kb += rss_kb(web);
  return found;
}

std::string figures(const char* when, const Usage& u) {
  return std::string(when) + ": program " + std::to_string(u.program_kb / 1024) +
         " MB, web process " + std::to_string(u.web_kb / 1024) + " MB";
}

const std::string kText = "const text = (id) => document.getElementById(id).textContent;";

// Waits until the player has said `count` more times that its track was read: so many passes
// have gone by.
bool reads_go_by(testing::ChildProcess& player, int count) {
  for (int i = 0; i < count; ++i) {
    if (player.read_line(std::chrono::milliseconds(kPatience)) != "read") return false;
  }
  return true;
}

// A peer publishing a 1 MiB title, then a 20 MiB one: the page shows it cut, and neither the
// program nor its web process holds it (they grew by hundreds of megabytes and gigabytes, and
// kept it). Both titles cut alike: whether the 20 MiB answers reach the program within its time
// for an answer (on a loaded machine they take seconds, and the player counts as not answering,
// its track as it was), the page shows the same cut title. Once the title is short again, the
// program is back to its usual size: neither the answers nor the connection that read them, nor
// the allocator, keep what they took.
TEST(PlayerProgram, AHugeTitleIsCutAndHeldByNobody) {
  testing::ScopedEnv env;
  env.unset("ORVELLE_DEMO");
  testing::ChildProcess player(
      {ORVELLE_TEST_PYTHON, ORVELLE_TEST_SCRIPTS "/huge_text_player.py", "vlc"});
  ASSERT_EQ(player.read_line(std::chrono::milliseconds(kPatience)), "ready");
  constexpr std::size_t kHuge = 20 * 1024 * 1024;
  const std::string cut = ("Huge " + std::string(platform::mpris::kMaxPlayerTextLength, 'x'))
                              .substr(0, platform::mpris::kMaxPlayerTextLength);

  Result<json> shown = fail("the page was never read");
  Result<json> shown_again = fail("the page was never read");
  Usage before;
  Usage served;
  Usage after;
  bool passed = false;
  const int code = testing::run_program(
      [&](std::weak_ptr<GtkApp> weak) {
        if (auto app = weak.lock()) {
          shown = testing::run_in_page(
              app, "main", testing::once_page_shows(kText, R"(text("title") === "Short")", "true"),
              kPatience);
        }
        if (!shown) return false;
        // A fresh page still settles for a while: the usual size is taken once it has.
        reads_go_by(player, 10);
        before = usage();
        player.write("title " + std::to_string(1024 * 1024) + "\n");
        if (auto app = weak.lock()) {
          shown = testing::run_in_page(
              app, "main",
              testing::once_page_shows(kText, R"(text("title").startsWith("Huge "))", "true"),
              kPatience);
        }
        if (!shown) return false;
        player.write("title " + std::to_string(kHuge) + "\n");
        // The title is asked for again at every pass.
        passed = reads_go_by(player, 5);
        served = usage();
        if (auto app = weak.lock()) {
          shown = testing::run_in_page(app, "main", kText + "return text(\"title\");", kPatience);
        }
        player.write("title 10\n");
        if (auto app = weak.lock()) {
          shown_again = testing::run_in_page(
              app, "main",
              testing::once_page_shows(kText, R"(text("title") === "Huge xxxxxxxxxx")", "true"),
              kPatience);
        }
        passed = passed && reads_go_by(player, 5);
        after = usage();
        if (auto app = weak.lock()) app->exit(0);
        return true;
      },
      {}, kPatience * 4,
      Backends{.session_source = session_source_factory(platform::request_media_session_manager)});

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(*shown, cut);
  EXPECT_TRUE(shown_again.has_value()) << shown_again.error().message;
  EXPECT_TRUE(passed);
  std::cout << figures("with a short title", before) << "\n"
            << figures("5 reads of a 20 MiB title", served) << "\n"
            << figures("5 reads of a short title after it", after) << "\n";
  // While the peer sends 20 MiB at every pass, the answer on its way takes its size; the page's
  // own growth and shrinking under load come to several megabytes either way, also with titles
  // that are short all along. Once the title is short again the program measured 0-20 MB over
  // its usual size (a full parallel test run the most), where keeping the answers cost 41-64.
  EXPECT_LT(served.program_kb - before.program_kb, 48 * 1024) << figures("before", before);
  EXPECT_LT(after.program_kb - before.program_kb, 32 * 1024) << figures("before", before);
  EXPECT_LT(served.web_kb - before.web_kb, 40 * 1024) << figures("before", before);
  EXPECT_LT(after.web_kb - before.web_kb, 40 * 1024) << figures("before", before);
}

// A PNG cover of about 15 MB, 3000 pixels square, coloured like a photograph.
std::string huge_cover() {
  constexpr int kSide = 3000;
  platform::GObjectRef<GdkPixbuf> pixbuf(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kSide, kSide));
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  std::uint32_t noise = 7;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      noise = noise * 1664525 + 1013904223;
      guchar* pixel = pixels + y * stride + x * 3;
      pixel[0] = static_cast<guchar>(x * 200 / kSide + (noise >> 28));
      pixel[1] = static_cast<guchar>(y * 180 / kSide + (noise >> 27 & 15));
      pixel[2] = static_cast<guchar>((x + y) * 100 / kSide + (noise >> 26 & 15));
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr));
  platform::GCharPtr owned(buffer);
  return std::string(owned.get(), size);
}

// A track whose cover is a huge PNG comes back again and again: the page gets it made smaller, so
// that each return does not add the cover's size to the web process.
TEST(PlayerProgram, AHugeCoverReturningCostsTheWebProcessNothingMore) {
  testing::ScopedEnv env;
  env.unset("ORVELLE_DEMO");
  testing::TempDir dir;
  const auto cover = dir.path() / "cover";
  const std::string png = huge_cover();
  testing::write_file(cover, png);
  const testing::TrackInfo big{
      .title = "Big", .artists = {"Band"}, .art_url = testing::file_url(cover)};
  const testing::TrackInfo plain{.title = "Plain", .artists = {"Band"}};
  testing::TestPlayer player("vlc", "VLC media player", "vlc");
  player.set_track(big);
  player.set_status("Playing");

  constexpr int kReturns = 20;
  std::vector<Usage> after_return;
  Result<json> shown = fail("the page was never read");
  const int code = testing::run_program(
      [&](std::weak_ptr<GtkApp> weak) {
        for (int i = 0; i < kReturns; ++i) {
          if (i > 0) {
            player.set_track(plain);
            if (auto app = weak.lock()) {
              shown = testing::run_in_page(
                  app, "main",
                  testing::once_page_shows(kText, R"(text("title") === "Plain" && artUrl === "")",
                                           "true"),
                  kPatience);
            }
            if (!shown) return false;
            player.set_track(big);
          }
          if (auto app = weak.lock()) {
            shown = testing::run_in_page(
                app, "main",
                testing::once_page_shows(kText + R"JS(
                  const front = () => document.querySelector("#cover .art.shown");)JS",
                                         R"(text("title") === "Big" && front() !== null &&
                                            front().src === artUrl && front().complete)",
                                         "{ type: artUrl.slice(0, 23), length: artUrl.length }"),
                kPatience);
          }
          if (!shown) return false;
          after_return.push_back(usage());
        }
        if (auto app = weak.lock()) app->exit(0);
        return true;
      },
      {}, kPatience * 2 * kReturns,
      Backends{.session_source = session_source_factory(platform::request_media_session_manager)});

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  ASSERT_EQ(after_return.size(), static_cast<std::size_t>(kReturns));
  std::cout << "cover of " << png.size() / 1024 << " KiB sent as " << shown->dump() << "\n"
            << figures("after the first return", after_return.front()) << "\n"
            << figures("after the last return", after_return.back()) << "\n";
  EXPECT_EQ((*shown)["type"], "data:image/jpeg;base64,");
  EXPECT_LT((*shown)["length"].get<std::size_t>(), png.size() / 4);
  // It used to grow by the cover's size, about 15 MB, at every return.
  EXPECT_LT(after_return.back().web_kb - after_return.front().web_kb, 40 * 1024);
}

// A new track whose player publishes no cover shows none as its title appears, also when another
// player without covers takes over; a cover published later still shows.
TEST(PlayerProgram, ATrackWithoutACoverShowsNoneWithItsTitle) {
  testing::ScopedEnv env;
  env.unset("ORVELLE_DEMO");
  testing::TempDir dir;
  platform::GObjectRef<GdkPixbuf> red(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64));
  gdk_pixbuf_fill(red.get(), 0xff0000ff);
  ASSERT_TRUE(gdk_pixbuf_save(red.get(), (dir.path() / "red").c_str(), "png", nullptr, nullptr));
  const std::string red_url = testing::file_url(dir.path() / "red");
  testing::TestPlayer spotify("spotify", "Spotify", "spotify");
  spotify.set_track({.title = "Covered", .artists = {"Band"}, .art_url = red_url});
  spotify.set_status("Playing");
  std::optional<testing::TestPlayer> mpv;

  const std::string cover_shown = R"((() => {
    const front = document.querySelector("#cover .art.shown");
    return front ? front.src.slice(0, 14) : "none";
  })())";
  std::vector<std::string> steps;
  const int code = testing::run_program(
      [&](std::weak_ptr<GtkApp> weak) {
        const auto when_title = [&](const std::string& title, const std::string& extra) {
          auto app = weak.lock();
          if (!app) return std::string("no program");
          auto seen = testing::run_in_page(
              app, "main",
              testing::once_page_shows(kText, "text(\"title\") === \"" + title + "\"" + extra,
                                       cover_shown),
              kPatience);
          return seen ? title + ": " + seen->get<std::string>() : seen.error().message;
        };
        steps.push_back(
            when_title("Covered", R"( && document.querySelector("#cover .art.shown"))"));
        spotify.set_track({.title = "Bare", .artists = {"Band"}});
        steps.push_back(when_title("Bare", ""));
        spotify.set_track({.title = "Bare", .artists = {"Band"}, .art_url = red_url});
        steps.push_back(when_title("Bare", R"( && document.querySelector("#cover .art.shown"))"));
        mpv.emplace("mpv", "mpv", "mpv");
        mpv->set_track({.title = "Stream", .artists = {"Radio"}});
        mpv->set_status("Playing");
        steps.push_back(when_title("Stream", ""));
        if (auto app = weak.lock()) app->exit(0);
        return true;
      },
      {}, kPatience * 4,
      Backends{.session_source = session_source_factory(platform::request_media_session_manager)});

  EXPECT_EQ(code, 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"Covered: data:image/png", "Bare: none",
                                             "Bare: data:image/png", "Stream: none"}));
}

}  // namespace
}  // namespace orvelle
