// The media-session source over the real MPRIS backend follows real player processes on a
// private session bus: what they play, their covers, and transport requests sent to them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "backends/linux/mpris/art_reader.h"
#include "backends/linux/mpris/media_sessions_mpris.h"
#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "core/app_state.h"
#include "media/media_watcher.h"
#include "media/session_source.h"
#include "support/player_names.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_files.h"
#include "support/test_player.h"

namespace orvelle::testing {
namespace {

namespace fs = std::filesystem;

class SessionSourceOverMpris : public ::testing::Test {
 protected:
  TrackInfo track(const std::string& title) {
    // Browsers publish covers as extensionless temporary files.
    const fs::path cover = dir.path() / ("cover-" + title);
    write_file(cover, "\x89PNG cover of " + title);
    return {.title = title,
            .artists = {"Band"},
            .album = "Record",
            .length_us = 200'000'000,
            .art_url = file_url(cover)};
  }

  std::optional<std::string> title_now() {
    const auto track = source.current_track();
    if (!track) return std::nullopt;
    return track->title;
  }

  TempDir dir;
  WindowsMediaSource source{platform::request_media_session_manager};
};

TEST_F(SessionSourceOverMpris, FollowsPlayersAndSendsThemRequests) {
  EXPECT_EQ(source.current_track(), std::nullopt);

  TestPlayer spotify("spotify");
  spotify.set_tracks({track("One"), track("Two"), track("Three")});
  spotify.set_position_us(30'000'000);
  spotify.set_status("Playing");
  // Knowing no player before, the source may see the new one only at a later poll.
  std::optional<Track> first;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !(first = source.current_track());) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the player was never seen";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(first->player, "Spotify");
  EXPECT_EQ(first->title, "One");
  EXPECT_EQ(first->artist, "Band");
  EXPECT_EQ(first->album, "Record");
  EXPECT_TRUE(first->playing);
  EXPECT_EQ(first->duration_ms, 200'000u);
  // Read at the poll and moved on by at most the moments since.
  EXPECT_GE(first->position_ms, 30'000u);
  EXPECT_LT(first->position_ms, 31'000u);
  EXPECT_EQ(first->key, "Spotify|One|Band|Record");
  EXPECT_EQ(source.artwork_bytes(*first), bytes_of("\x89PNG cover of One"));

  source.send_control(first, MediaCommand::Next);
  EXPECT_EQ(title_now(), "Two");
  EXPECT_EQ(source.artwork_bytes({}), bytes_of("\x89PNG cover of Two"));
  source.send_control(std::nullopt, MediaCommand::Next);
  source.send_control(std::nullopt, MediaCommand::Previous);
  EXPECT_EQ(title_now(), "Two");
  source.send_control(std::nullopt, MediaCommand::PlayPause);
  const auto paused = source.current_track();
  ASSERT_TRUE(paused.has_value());
  EXPECT_FALSE(paused->playing);
  EXPECT_EQ(paused->position_ms, 0u);
  EXPECT_EQ(spotify.requests(),
            (std::vector<std::string>{"Next", "Next", "Previous", "PlayPause"}));

  // A second player starts playing: it is followed while the first is paused.
  TestPlayer vlc("vlc");
  vlc.set_track(track("Live"));
  vlc.set_status("Playing");
  const auto second = source.current_track();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->player, "VLC");
  EXPECT_EQ(source.artwork_bytes(*second), bytes_of("\x89PNG cover of Live"));
  source.send_control(second, MediaCommand::PlayPause);
  EXPECT_EQ(vlc.requests(), std::vector<std::string>{"PlayPause"});

  // The first plays again and takes over; the second is stopped mid-run.
  source.send_control(second, MediaCommand::PlayPause);
  spotify.set_status("Playing");
  EXPECT_EQ(source.current_track()->player, "Spotify");
  vlc.kill();
  EXPECT_EQ(title_now(), "Two");

  // Its cover file vanishes, as browsers' temporary files do: the track stays, the cover goes.
  fs::remove(dir.path() / "cover-Two");
  EXPECT_EQ(title_now(), "Two");
  EXPECT_EQ(source.artwork_bytes({}), std::nullopt);

  spotify.set_status("Stopped");
  EXPECT_EQ(source.current_track(), std::nullopt);
  spotify.leave();
  EXPECT_EQ(source.current_track(), std::nullopt);
  source.send_control(std::nullopt, MediaCommand::Next);  // nobody to send it to
}

// What the footer shows for the players as they publish themselves.
TEST_F(SessionSourceOverMpris, NamesPlayersByWhatTheyPublish) {
  for (const PublishedPlayer& c : kPublishedPlayers) {
    SCOPED_TRACE(c.bus_suffix);
    TestPlayer player(c.bus_suffix, c.identity, c.desktop_entry);
    player.set_track(track("Song"));
    player.set_status("Playing");
    WindowsMediaSource fresh{platform::request_media_session_manager};
    const auto shown = fresh.current_track();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->player, c.shown);
    EXPECT_EQ(shown->key, std::string(c.shown) + "|Song|Band|Record");
  }
}

// A player that stops answering for a moment (its process stopped) keeps its track; one that
// reports Stopped, or leaves the bus, has none.
TEST_F(SessionSourceOverMpris, AFrozenPlayerKeepsItsTrack) {
  TestPlayer vlc("vlc");
  vlc.set_track(track("Song"));
  vlc.set_status("Playing");
  const auto playing = source.current_track();
  ASSERT_TRUE(playing.has_value());
  ASSERT_FALSE(source.artwork_bytes(*playing) == std::nullopt);

  vlc.stop();
  EXPECT_EQ(source.current_track(), playing);
  EXPECT_EQ(source.current_track(), playing);
  // Its cover is not a failed read either: it is asked for again once it answers.
  EXPECT_EQ(source.artwork_bytes(*playing), std::nullopt);
  EXPECT_TRUE(source.artwork_pending());
  vlc.resume();
  EXPECT_EQ(title_now(), "Song");

  // Another player's track is never kept for a frozen one.
  TestPlayer spotify("spotify");
  spotify.set_track(track("Other"));
  spotify.set_status("Playing");
  spotify.stop();
  EXPECT_EQ(source.current_track(), std::nullopt);
  spotify.resume();
  EXPECT_EQ(title_now(), "Other");
  spotify.set_status("Stopped");
  EXPECT_EQ(title_now(), "Song");

  vlc.set_status("Stopped");
  EXPECT_EQ(source.current_track(), std::nullopt);
  vlc.set_status("Playing");
  EXPECT_EQ(title_now(), "Song");
  vlc.kill();
  EXPECT_EQ(source.current_track(), std::nullopt);
}

// A browser publishes its cover after the title: the new address is another cover to read.
TEST_F(SessionSourceOverMpris, TellsACoverPublishedLaterApart) {
  TestPlayer chromium("chromium.instance4242", "Chromium", "chromium");
  TrackInfo info = track("Song");
  const std::string first_cover = info.art_url;
  info.art_url.clear();
  chromium.set_track(info);
  chromium.set_status("Playing");
  auto polled = source.current_track();
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(source.artwork_id(), "");
  EXPECT_EQ(source.artwork_bytes(*polled), std::nullopt);
  EXPECT_FALSE(source.artwork_pending());

  info.art_url = first_cover;
  chromium.set_track(info);
  const auto same = source.current_track();
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->key, polled->key);
  EXPECT_EQ(source.artwork_id(), first_cover);
  EXPECT_EQ(source.artwork_bytes(*same), bytes_of("\x89PNG cover of Song"));
}

// A cover host that takes the request and never answers holds up nothing: the watcher's passes
// go on, and a transport request reaches the player while the download still hangs, which is
// never started twice.
TEST_F(SessionSourceOverMpris, ACoverHostThatHangsHoldsUpNothing) {
  ChildProcess server{{ORVELLE_TEST_PYTHON, std::string(ORVELLE_TEST_SCRIPTS) + "/art_server.py",
                       dir.path().string()}};
  int https_port = 0;
  int http_port = 0;
  std::istringstream(server.read_line().value_or("")) >> https_port >> http_port;
  ASSERT_GT(http_port, 0) << "the art server did not start";
  const std::string host = "http://127.0.0.1:" + std::to_string(http_port);
  const auto hanging = [&] {
    const auto count = platform::mpris::read_art(host + "/hangs", {});
    return count ? std::string(count->begin(), count->end()) : "?";
  };

  TestPlayer spotify("spotify");
  TrackInfo info = track("Song");
  info.art_url = host + "/hang";
  spotify.set_track(info);
  spotify.set_status("Playing");

  ScopedEnv env;
  env.unset("ORVELLE_DEMO");
  auto app = platform::sim::SimApp::build(assemble_shell(), build_context()).value();
  auto [sender, receiver] = make_channel<MediaCommand>();
  Clock& clock = real_clock();
  {
    MediaWatcher watcher(
        app, std::make_unique<WindowsMediaSource>(platform::request_media_session_manager), clock,
        nullptr);
    sender.send(MediaCommand::Next);  // a request ends the first wait at once
    ASSERT_TRUE(watcher.pass(receiver));
    EXPECT_EQ(server.read_line(), "hang");  // the download has begun, and hangs
    sender.send(MediaCommand::PlayPause);
    ASSERT_TRUE(watcher.pass(receiver));
    EXPECT_EQ(spotify.requests(), (std::vector<std::string>{"Next", "PlayPause"}));
    EXPECT_EQ(hanging(), "1");
    sender.send(MediaCommand::PlayPause);
    ASSERT_TRUE(watcher.pass(receiver));
    EXPECT_EQ(hanging(), "1");

    // Each pass sent the track, none a cover.
    std::vector<std::string> events;
    for (const auto& event : app->emitted()) {
      events.push_back(event.name + " " +
                       nlohmann::json::parse(event.payload).value("title", std::string("-")));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"now-playing Song", "now-playing Song",
                                                "now-playing Song"}));
    EXPECT_EQ(spotify.requests().size(), 3u);
  }
}

}  // namespace
}  // namespace orvelle::testing
