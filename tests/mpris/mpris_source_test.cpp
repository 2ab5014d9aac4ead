// The media-session source over the real MPRIS backend follows real player processes on a
// private session bus: what they play, their covers, and transport requests sent to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "backends/linux/gdbus_handles.h"
#include "backends/linux/mpris/art_reader.h"
#include "backends/linux/mpris/media_sessions_mpris.h"
#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "core/app_state.h"
#include "media/media_watcher.h"
#include "media/session_source.h"
#include "support/hung_peer.h"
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
  // A request still goes to it, without waiting for an answer that may never come.
  const auto sent = std::chrono::steady_clock::now();
  source.send_control(playing, MediaCommand::Next);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, platform::mpris::kMprisCallTimeout);
  vlc.resume();
  EXPECT_EQ(vlc.requests(), std::vector<std::string>{"Next"});
  EXPECT_EQ(title_now(), "Song");

  // Another player's track is never kept for a frozen one that nothing outplays.
  vlc.set_status("Paused");
  TestPlayer spotify("spotify");
  spotify.set_track(track("Other"));
  spotify.set_status("Playing");
  spotify.stop();
  EXPECT_EQ(source.current_track(), std::nullopt);
  spotify.resume();
  spotify.set_status("Playing");  // back, and saying so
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

// A player that hangs while it plays hides no other that plays and answers: the other one is
// followed from the poll that finds it hung, which is the only one that asks it, until it answers
// again.
TEST_F(SessionSourceOverMpris, APlayerThatHangsWhilePlayingHidesNoOther) {
  TestPlayer vlc("vlc");
  vlc.set_track(track("Live"));
  vlc.set_status("Playing");
  TestPlayer spotify("spotify");
  spotify.set_track(track("Stuck"));
  spotify.set_status("Paused");
  EXPECT_EQ(title_now(), "Live");
  spotify.set_status("Playing");  // the last to begin playing
  EXPECT_EQ(title_now(), "Stuck");

  (void)spotify.reads();
  spotify.stop();
  for (int poll = 0; poll < 3; ++poll)
    EXPECT_EQ(title_now(), "Live") << "poll " << poll;
  source.send_control(std::nullopt, MediaCommand::Next);
  EXPECT_EQ(vlc.requests(), std::vector<std::string>{"Next"});

  spotify.resume();
  EXPECT_EQ(spotify.reads(), std::vector<std::string>{"GetAll org.mpris.MediaPlayer2.Player"});
  // It answers the question it was asked at last, and is followed again, without a change of its
  // own.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       title_now() != "Stuck";) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the player was never asked again";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(spotify.requests().empty());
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

using Moment = std::chrono::steady_clock::time_point;

// When a player says that its status changed, as this process hears it.
class StatusChanges {
 public:
  explicit StatusChanges(const std::string& player) {
    GError* error = nullptr;
    connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    EXPECT_TRUE(connection_) << platform::take_message(error);
    if (!connection_) return;
    g_main_context_push_thread_default(context_.get());
    subscription_ = platform::SignalSubscription(
        connection_.get(),
        g_dbus_connection_signal_subscribe(
            connection_.get(), player.c_str(), "org.freedesktop.DBus.Properties",
            "PropertiesChanged", "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player",
            G_DBUS_SIGNAL_FLAGS_NONE, &StatusChanges::on_changed, this, nullptr));
    g_main_context_pop_thread_default(context_.get());
    // The bus has the subscription once it has answered a call made after it.
    platform::GVariantRef(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  }
  StatusChanges(const StatusChanges&) = delete;
  StatusChanges& operator=(const StatusChanges&) = delete;
  ~StatusChanges() {
    subscription_.reset();
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
  }

  // When the next change was heard; none when none came within a time no working program needs.
  std::optional<Moment> next() {
    platform::AttachedSource limit(g_timeout_source_new_seconds(30));
    bool too_late = false;
    g_source_set_callback(
        limit.get(),
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &too_late, nullptr);
    g_source_attach(limit.get(), context_.get());
    while (heard_.empty() && !too_late)
      g_main_context_iteration(context_.get(), TRUE);
    if (heard_.empty()) return std::nullopt;
    const Moment first = heard_.front();
    heard_.erase(heard_.begin());
    return first;
  }

 private:
  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self) {
    platform::GVariantRef changed(g_variant_get_child_value(parameters, 1));
    platform::GVariantRef status(g_variant_lookup_value(changed.get(), "PlaybackStatus", nullptr));
    if (status)
      static_cast<StatusChanges*>(self)->heard_.push_back(std::chrono::steady_clock::now());
  }

  platform::GObjectRef<GDBusConnection> connection_;
  platform::GMainContextRef context_{g_main_context_new()};
  platform::SignalSubscription subscription_;
  std::vector<Moment> heard_;
};

// When the watcher's passes ended, as the refresh it ends each pass with sees it.
class PassEnds {
 public:
  PassRefresh refresh() {
    return [this](platform::App&) {
      {
        std::lock_guard lock(mutex_);
        ends_.push_back(std::chrono::steady_clock::now());
      }
      ended_.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return ends_.size();
  }
  // Waits until `count` passes in all have ended; false when they take far longer than passes
  // ever should.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, std::chrono::seconds(60), [&] { return ends_.size() >= count; });
  }
  // Seconds between the ends of passes `from` and `to` (indices) and the pass before each.
  std::vector<double> spacing(std::size_t from, std::size_t to) {
    std::lock_guard lock(mutex_);
    std::vector<double> seconds;
    for (std::size_t i = std::max<std::size_t>(from, 1); i <= to && i < ends_.size(); ++i)
      seconds.push_back(std::chrono::duration<double>(ends_[i] - ends_[i - 1]).count());
    return seconds;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Moment> ends_;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

std::string figures(const std::vector<double>& values, double scale, const char* unit) {
  std::ostringstream text;
  text.precision(3);
  text << "median " << median(values) * scale << " " << unit << ", longest "
       << (values.empty() ? 0 : std::ranges::max(values) * scale) << " " << unit;
  return text.str();
}

// A peer that owns 40 player names and never answers holds up neither the watcher's passes nor
// its transport requests: passes stay about a second apart, and play/pause reaches the real
// player about as soon as without the peer; also when the peer keeps saying that it plays, and
// also for a request sent while the watcher waits for the peer for the first time.
TEST_F(SessionSourceOverMpris, PlayersThatNeverAnswerHoldUpNeitherPassesNorRequests) {
  TestPlayer spotify("spotify");
  spotify.set_track(track("Song"));
  spotify.set_status("Paused");
  StatusChanges changes(spotify.bus_name());

  ScopedEnv env;
  env.unset("ORVELLE_DEMO");
  auto app = platform::sim::SimApp::build(assemble_shell(), build_context()).value();
  auto [sender, receiver] = make_channel<MediaCommand>();
  PassEnds passes;
  MediaWatcher watcher(
      app, std::make_unique<WindowsMediaSource>(platform::request_media_session_manager),
      real_clock(), passes.refresh());
  std::jthread watching([&watcher, receiver = std::move(receiver)]() mutable {
    while (watcher.pass(receiver)) {
    }
  });
  // Gone before the thread is joined: the watcher's wait then ends its loop.
  const Sender<MediaCommand> requests = std::move(sender);

  // Play/pause, until the player has heard it: seconds.
  const auto play_pause = [&]() -> std::optional<double> {
    const Moment sent = std::chrono::steady_clock::now();
    requests.send(MediaCommand::PlayPause);
    const auto heard = changes.next();
    if (!heard) return std::nullopt;
    return std::chrono::duration<double>(*heard - sent).count();
  };
  // While the player is paused the watcher looks through every player for one that plays; then
  // play/pause, each request sent once the player has heard the one before, so that it waits for
  // the poll that follows a request.
  const auto measure = [&](const char* label) {
    const std::size_t first = passes.count();
    const bool passed = passes.wait_for(first + 8);
    const auto spacing = passes.spacing(first, first + 8);
    ASSERT_TRUE(passed) << label << ": only " << spacing.size() << " passes in a minute, "
                        << figures(spacing, 1, "s") << " apart";
    std::vector<double> latency;
    for (int i = 0; i < 6; ++i) {
      const auto heard = play_pause();
      ASSERT_TRUE(heard.has_value()) << label << ": request " << i << " never reached the player";
      latency.push_back(*heard);
    }
    std::cout << label << ": pass spacing " << figures(spacing, 1, "s")
              << "; play/pause reached the player after " << figures(latency, 1000, "ms")
              << std::endl;
    RecordProperty(std::string(label) + " pass spacing", figures(spacing, 1, "s"));
    RecordProperty(std::string(label) + " request latency", figures(latency, 1000, "ms"));
    EXPECT_LT(median(spacing), 1.5) << label;
    // A pass that asks players seen for the first time waits for them a second at most.
    EXPECT_LT(std::ranges::max(spacing), 5.0) << label;
    EXPECT_LT(std::ranges::max(latency), 1.1) << label;
  };
  measure("without the hung peer");

  // The pass that meets the peer waits for its names; a request sent meanwhile does not wait
  // with it: it reaches the player before that wait could have ended.
  HungPeer peer(40, "hung");
  ASSERT_TRUE(peer.wait_until_asked());
  const Moment asked = std::chrono::steady_clock::now();
  const auto heard = play_pause();
  ASSERT_TRUE(heard.has_value()) << "the request sent during the wait never reached the player";
  const double since_asked =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::cout << "a request sent while the pass waited for the hung names reached the player after "
            << *heard * 1000 << " ms" << std::endl;
  EXPECT_LT(since_asked, std::chrono::duration<double>(platform::mpris::kMprisCallTimeout).count());

  measure("with 40 hung names");
  HungPeer loud(40, "loud", HungPeer::Signals::every_half_second);
  measure("with 40 hung names that signal");
}

}  // namespace
}  // namespace orvelle::testing
