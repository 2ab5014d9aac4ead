// The real program in demo mode on the real shell: start-up, the set-up hook, the media watcher
// with the demo source, and the real page in WebKitGTK showing the first demo track.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "backends/linux/gtk/shell_gtk.h"
#include "support/gtk_page.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace orvelle {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::gtk::GtkApp;

// How long any wait may take before the test gives up on it; every wait ends as soon as what
// it waits for happens.
constexpr auto kPatience = 60s;

// A 4x4 red PNG: a cover the page can decode and show.
const std::uint8_t kCover[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x02, 0x00, 0x00, 0x00, 0x26,
    0x93, 0x09, 0x29, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x38,
    0x61, 0xa3, 0x01, 0x47, 0x0c, 0xc4, 0x71, 0x00, 0xf1, 0xc3, 0x12, 0xc1, 0xb4, 0xed, 0xa9,
    0x58, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Resolves once the page shows a title and a cover; the page changes nothing while it waits.
const std::string kShownTrack = testing::once_page_shows(
    R"JS(
  const text = (id) => document.getElementById(id).textContent;
  const cover = () => [...document.querySelectorAll("#cover img.art.shown")]
      .some((img) => img.src.startsWith("data:image/png;base64,"));)JS",
    R"(text("title") !== "" && cover())",
    R"({ title: text("title"), artist: text("artist"), cover: cover() })");

// Resolves with the title once it is no longer `first`.
std::string title_other_than(const std::string& first) {
  return testing::once_page_shows(
      "const title = () => document.getElementById(\"title\").textContent;",
      "title() !== " + json(first).dump(), "title()");
}

// Presses a key combination on the X server, as a user at the keyboard would.
void press_keys(const std::string& keys) {
  const auto pressed = testing::run_command({"xdotool", "key", "--clearmodifiers", keys});
  ASSERT_EQ(pressed.exit_code, 0) << "xdotool key " << keys << ": " << pressed.output;
}

TEST(DemoMode, TheProgramShowsTheFirstDemoTrackWithItsCoverAndTheNextKeySkipsIt) {
  testing::TempDir covers;
  testing::write_file(covers.path() / "01 - Paper Lanterns - The Test Band.png",
                      std::string(std::begin(kCover), std::end(kCover)));
  testing::write_file(covers.path() / "02 - Second Song.png",
                      std::string(std::begin(kCover), std::end(kCover)));
  testing::ScopedEnv env;
  env.set("ORVELLE_DEMO_COVERS", covers.path().string());
  env.unset("ORVELLE_DEMO_TRACK");

  Result<json> shown = fail("the page was never read");
  Result<json> next_title = fail("the next key was never pressed");
  const int code = testing::run_program(
      [&](std::weak_ptr<GtkApp> weak) {
        if (auto app = weak.lock())
          shown = testing::run_in_page(app, "main", kShownTrack, kPatience);
        if (auto app = weak.lock(); app && shown) {
          press_keys("ctrl+alt+super+bracketright");
          next_title =
              testing::run_in_page(app, "main", title_other_than("Paper Lanterns"), kPatience);
        }
        if (auto app = weak.lock()) app->exit(0);
        return true;
      },
      [](platform::Context& context) { context.run_mode = platform::RunMode::Demo; });

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(*shown,
            (json{{"title", "Paper Lanterns"}, {"artist", "The Test Band"}, {"cover", true}}));
  // The global shortcut reached the watcher, which skipped to the second cover.
  ASSERT_TRUE(next_title.has_value()) << next_title.error().message;
  EXPECT_EQ(*next_title, "02 - Second Song");
}

}  // namespace
}  // namespace orvelle
