#include "app/page_commands.h"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "core/app_state.h"
#include "core/page_settings.h"
#include "support/scoped_env.h"

namespace orvelle {
namespace {

using platform::sim::SimApp;

TEST(PageSettings, ColorsParseLikeAnUnsignedByte) {
  struct Case {
    const char* stored;
    int page;
  };
  const Case cases[] = {
      {"1", 1},   {"2", 2}, {"3", 3}, {"+2", 2},  {"0", 0},  {"255", 255},
      {"007", 7}, {"", 3},  {"x", 3}, {"-1", 3},  {"2 ", 3}, {" 2", 3},
      {"256", 3}, {"+", 3}, {"-", 3}, {"++2", 3}, {"2x", 3}, {"99999999999999999999", 3}};
  for (const auto& c : cases)
    EXPECT_EQ(page_colors(c.stored), c.page) << '"' << c.stored << '"';
}

TEST(PageSettings, ShowControlsFollowsThePresenceOfTheVariable) {
  Settings settings = default_settings();
  settings.background = "wave";
  settings.colors = "2";
  settings.motion = "calm";
  testing::ScopedEnv env;

  env.unset("ORVELLE_DEMO_CONTROLS");
  EXPECT_EQ(page_settings(settings).dump(),
            R"({"background":"wave","colors":2,"motion":"calm","showControls":false})");
  for (const char* value : {"", "0", "1"}) {
    env.set("ORVELLE_DEMO_CONTROLS", value);
    EXPECT_EQ(page_settings(settings)["showControls"], true) << '"' << value << '"';
  }
}

class PageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("ORVELLE_DEMO_CONTROLS");
    // A builder without the set-up hook: these tests drive the AppState themselves.
    auto builder = assemble_shell();
    builder.setup = nullptr;
    app_ = SimApp::build(std::move(builder), build_context()).value();
    state_ = app_->state<AppState>().value();
  }

  // Stores a transport sender as the media watcher's start would.
  Receiver<MediaCommand> connect_watcher() {
    auto [sender, receiver] = make_channel<MediaCommand>();
    state_->media_commands.set(std::move(sender));
    return std::move(receiver);
  }

  testing::ScopedEnv env_;
  std::shared_ptr<SimApp> app_;
  std::shared_ptr<AppState> state_;
};

TEST_F(PageCommands, SnapshotWithNothingStored) {
  EXPECT_EQ(app_->call("snapshot", nlohmann::json::object()).value(),
            R"({"artwork":null,"settings":{"background":"aurora","colors":3,"motion":"normal",)"
            R"("showControls":false},"track":null})");
}

TEST_F(PageCommands, SnapshotWritesEveryObjectWithSortedKeys) {
  state_->track.set(Track{.player = "Spotify",
                          .title = "Tit\"le",
                          .artist = "Ärtist",
                          .album = "",
                          .playing = true,
                          .position_ms = 61'000,
                          .duration_ms = 18'446'744'073'709'551'615ull,
                          .key = "Spotify|Tit\"le|Ärtist|"});
  state_->artwork.set(Artwork{.key = "earlier|track", .url = std::nullopt});
  // Arguments the page passes to snapshot are ignored.
  EXPECT_EQ(
      app_->call("snapshot", {{"unused", 1}}).value(),
      R"({"artwork":{"key":"earlier|track","url":null},)"
      R"("settings":{"background":"aurora","colors":3,"motion":"normal","showControls":false},)"
      R"("track":{"album":"","artist":"Ärtist","durationMs":18446744073709551615,)"
      R"("key":"Spotify|Tit\"le|Ärtist|","player":"Spotify","playing":true,)"
      R"("positionMs":61000,"title":"Tit\"le"}})");

  state_->artwork.set(Artwork{.key = "k", .url = "data:image/png;base64,AA=="});
  auto result = nlohmann::json::parse(app_->call("snapshot", nlohmann::json::object()).value());
  EXPECT_EQ(result["artwork"]["url"], "data:image/png;base64,AA==");
}

// Track texts come from other programs: bytes that are not UTF-8 are replaced, never thrown on.
TEST_F(PageCommands, SnapshotReplacesInvalidUtf8) {
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  state_->track.set(Track{.player = "Player\xc3",
                          .title = "\xff\xfe",
                          .artist = "Caf\xc3\xa9 \xe6\xbc",
                          .album = "\xe6\xbc|ok",
                          .playing = false,
                          .position_ms = 0,
                          .duration_ms = 0,
                          .key = "\xff|k"});
  state_->artwork.set(Artwork{.key = "\xff|k", .url = std::nullopt});
  auto answer = app_->call("snapshot", nlohmann::json::object());
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const auto result = nlohmann::json::parse(*answer);
  EXPECT_EQ(result["track"]["player"], "Player" + replacement);
  EXPECT_EQ(result["track"]["title"], replacement + replacement);
  EXPECT_EQ(result["track"]["artist"], "Caf\xc3\xa9 " + replacement);
  EXPECT_EQ(result["track"]["album"], replacement + "|ok");
  EXPECT_EQ(result["track"]["key"], replacement + "|k");
  EXPECT_EQ(result["artwork"]["key"], replacement + "|k");
}

TEST_F(PageCommands, ControlSendsOnlyTheThreeNamedRequests) {
  auto receiver = connect_watcher();
  struct Case {
    const char* action;
    std::optional<MediaCommand> sent;
  };
  const Case cases[] = {{"playpause", MediaCommand::PlayPause},
                        {"next", MediaCommand::Next},
                        {"previous", MediaCommand::Previous},
                        {"NEXT", std::nullopt},
                        {" next", std::nullopt},
                        {"next ", std::nullopt},
                        {"stop", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(app_->call("control", {{"action", c.action}, {"extra", true}}).value(), "null")
        << c.action;
    EXPECT_EQ(receiver.try_receive(), c.sent) << c.action;
  }
}

TEST_F(PageCommands, ControlBeforeTheWatcherExistsIsDropped) {
  EXPECT_EQ(app_->call("control", {{"action", "next"}}).value(), "null");
}

TEST_F(PageCommands, RejectionsUseTheShellTexts) {
  auto receiver = connect_watcher();
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* error;
  };
  const Case cases[] = {
      {"control", nlohmann::json::object(),
       "invalid args `action` for command `control`: command control missing required key "
       "action"},
      {"control",
       {{"action", 1}},
       "invalid args `action` for command `control`: invalid type: integer `1`, expected a "
       "string"},
      {"Snapshot", nlohmann::json::object(), "Command Snapshot not found"},
      {"controls", {{"action", "next"}}, "Command controls not found"},
      {"plugin:autostart|enable", nlohmann::json::object(),
       "Command plugin:autostart|enable not found"},
  };
  for (const auto& c : cases) {
    auto answer = app_->call(c.command, c.args);
    ASSERT_FALSE(answer.has_value()) << c.command;
    EXPECT_EQ(answer.error().message, c.error);
  }
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

}  // namespace
}  // namespace orvelle
