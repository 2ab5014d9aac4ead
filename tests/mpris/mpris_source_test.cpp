// The media-session source over the real MPRIS backend follows real player processes on a
// private session bus: what they play, their covers, and transport requests sent to them.
#include <gtest/gtest.h>

#include <filesystem>

#include "media/session_source.h"
#include "platform/linux/mpris/mpris_sessions.h"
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
  WindowsMediaSource source{platform::mpris::request_session_manager};
};

TEST_F(SessionSourceOverMpris, FollowsPlayersAndSendsThemRequests) {
  EXPECT_EQ(source.current_track(), std::nullopt);

  TestPlayer spotify("spotify");
  spotify.set_tracks({track("One"), track("Two"), track("Three")});
  spotify.set_position_us(30'000'000);
  spotify.set_status("Playing");
  const auto first = source.current_track();
  ASSERT_TRUE(first.has_value());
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

}  // namespace
}  // namespace orvelle::testing
