// The MPRIS backend on a private session bus, against scriptable test players.
#include "backends/linux/mpris/media_sessions_mpris.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "backends/linux/gdbus_handles.h"
#include "backends/linux/mpris/mpris_values.h"
#include "media/session_source.h"
#include "support/manual_clock.h"
#include "support/media_sessions_contract.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_files.h"
#include "support/test_player.h"

namespace orvelle::testing {
namespace {

namespace fs = std::filesystem;
using platform::GCharPtr;
using platform::GObjectRef;
using platform::GVariantRef;
using platform::take_message;

const char* status_name(MediaPlaybackStatus status) {
  switch (status) {
    case MediaPlaybackStatus::Playing:
      return "Playing";
    case MediaPlaybackStatus::Paused:
      return "Paused";
    default:
      return "Stopped";
  }
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

class MprisDriver : public MediaSessionsDriver {
 public:
  Result<std::shared_ptr<platform::MediaSessionManager>> request() override {
    return platform::request_media_session_manager();
  }
  void add(const ContractPlayer& player) override {
    auto& added = players_[player.app_id];
    added = std::make_unique<TestPlayer>(player.app_id, player.identity, player.desktop_entry);
    TrackInfo track{.title = player.title,
                    .artists = {player.artist},
                    .album = player.album,
                    .length_us = player.length / 10};
    if (!player.cover.empty()) {
      const fs::path cover = dir_.path() / player.app_id;
      write_file(cover, bytes_text(player.cover));
      track.art_url = file_url(cover);
    }
    added->set_track(track);
    added->set_position_us(player.position / 10);
    set_status(player.app_id, player.status);
  }
  void set_status(const std::string& app_id, MediaPlaybackStatus status) override {
    statuses_[app_id] = status;
    players_.at(app_id)->set_status(status_name(status));
  }
  // A player that has just begun to play, or been paused, is the current one.
  void make_current(const std::string& app_id) override {
    const MediaPlaybackStatus status = statuses_.at(app_id);
    set_status(app_id, MediaPlaybackStatus::Stopped);
    set_status(app_id, status);
  }
  void remove(const std::string& app_id) override {
    players_.at(app_id)->leave();
    players_.erase(app_id);
  }
  void freeze(const std::string& app_id) override { players_.at(app_id)->stop(); }
  void thaw(const std::string& app_id) override { players_.at(app_id)->resume(); }
  std::vector<std::string> requests(const std::string& app_id) override {
    return players_.at(app_id)->requests();
  }

 private:
  TempDir dir_;
  std::map<std::string, std::unique_ptr<TestPlayer>> players_;
  std::map<std::string, MediaPlaybackStatus> statuses_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Mpris, MediaSessionsContract, ::testing::Types<MprisDriver>);

std::shared_ptr<platform::MediaSessionManager> request_manager() {
  auto manager = platform::request_media_session_manager();
  EXPECT_TRUE(manager.has_value()) << manager.error().message;
  return manager ? *manager : nullptr;
}

std::string current_id(platform::MediaSessionManager& manager) {
  const auto current = manager.current_session();
  if (!current || !*current) return "";
  return (*current)->app_id().value_or("?");
}

// Which player is current, from the statuses at start-up and through the changes after it:
// the last that began to play and still plays, else any that plays, else the last paused, else
// the first listed.
TEST(MprisSessions, WhichPlayerIsCurrent) {
  struct Step {
    const char* player;  // whose status changes
    const char* status;
    const char* current;  // what is current afterwards
  };
  struct Case {
    const char* name;
    std::array<const char*, 3> at_start;  // of a, b and c, before the manager starts
    const char* current_at_start;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"at start the first that plays", {"Paused", "Playing", "Playing"}, "b", {}},
      {"at start a paused one over stopped ones", {"Stopped", "Stopped", "Paused"}, "c", {}},
      {"at start all stopped: the first listed", {"Stopped", "Stopped", "Stopped"}, "a", {}},
      {"the last to begin playing while others play",
       {"Playing", "Stopped", "Stopped"},
       "a",
       {{"b", "Playing", "b"},
        {"c", "Playing", "c"},
        {"c", "Paused", "b"},
        {"b", "Stopped", "a"},
        {"c", "Playing", "c"},
        {"a", "Paused", "c"}}},
      {"an idle player that stops hides nothing",
       {"Paused", "Stopped", "Stopped"},
       "a",
       {{"b", "Paused", "b"}, {"b", "Stopped", "a"}, {"c", "Playing", "c"}, {"c", "Stopped", "a"}}},
      {"a playing one over the one paused last",
       {"Playing", "Playing", "Stopped"},
       "a",
       {{"a", "Paused", "b"},
        {"c", "Paused", "b"},
        {"b", "Paused", "b"},
        {"a", "Playing", "a"},
        {"a", "Paused", "a"}}},
      {"the same status again is no change",
       {"Playing", "Playing", "Stopped"},
       "a",
       {{"b", "Paused", "a"}, {"b", "Playing", "b"}, {"a", "Playing", "b"}}},
  };
  std::map<std::string, TestPlayer> players;
  for (const char* name : {"a", "b", "c"})
    players.try_emplace(name, name);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < 3; ++i)
      players.at(std::string(1, static_cast<char>('a' + i))).set_status(c.at_start[i]);
    auto manager = request_manager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(current_id(*manager), c.current_at_start);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(step.player) + " " + step.status);
      players.at(step.player).set_status(step.status);
      EXPECT_EQ(current_id(*manager), step.current);
    }
  }
}

TEST(MprisSessions, PlayersThatComeAndGo) {
  TestPlayer paused("paused");
  paused.set_status("Paused");
  auto manager = request_manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(current_id(*manager), "paused");
  {
    // One that appears playing has just begun to play.
    TestPlayer late("late");
    late.set_status("Playing");
    EXPECT_EQ(current_id(*manager), "late");
    late.kill();
  }
  EXPECT_EQ(current_id(*manager), "paused");
  TestPlayer other("other");
  other.set_status("Paused");
  EXPECT_EQ(current_id(*manager), "other");
  other.leave();
  EXPECT_EQ(current_id(*manager), "paused");
}

// playerctld republishes the player it follows and re-emits its changes: it is no player of its
// own, so it is neither listed nor ever current.
TEST(MprisSessions, PlayerctldIsNotAPlayer) {
  TestPlayer mpv("mpv.instance4104");
  TestPlayer proxy("playerctld");
  const auto mirror = [&](const char* status) {
    mpv.set_status(status);
    proxy.set_status(status);
  };
  mpv.set_track({.title = "Song"});
  proxy.set_track({.title = "Song"});
  mirror("Playing");
  auto manager = request_manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(listed_app_ids(*manager), std::vector<std::string>{"mpv.instance4104"});
  EXPECT_EQ(current_id(*manager), "mpv.instance4104");
  TestPlayer vlc("vlc");
  vlc.set_status("Paused");
  mirror("Paused");
  EXPECT_EQ(current_id(*manager), "mpv.instance4104");
  mirror("Playing");
  EXPECT_EQ(current_id(*manager), "mpv.instance4104");
  EXPECT_EQ(listed_app_ids(*manager), (std::vector<std::string>{"mpv.instance4104", "vlc"}));

  WindowsMediaSource source(
      [&]() -> Result<std::shared_ptr<platform::MediaSessionManager>> { return manager; });
  mirror("Paused");
  const auto track = source.current_track();
  ASSERT_TRUE(track.has_value());
  EXPECT_EQ(track->player, "mpv");
}

// A player restarted under the same name, the new process taking the name over from the old one,
// is a new player: its own name, a position stamped when it was read and its own start of play,
// nothing of the old one's.
TEST(MprisSessions, APlayerThatTakesItsNameOverStartsAfresh) {
  const TrackInfo track{.title = "Song", .length_us = 215'000'000};
  const auto start = [&](NameClaim claim, const char* identity) {
    auto player = std::make_unique<TestPlayer>("app", identity, "app", claim);
    player->set_track(track);
    player->set_position_us(30'000'000);
    player->set_status("Playing");
    return player;
  };
  // Watched from the start, so that everything the old player says is heard.
  TestPlayer other("other");
  auto manager = request_manager();
  ASSERT_NE(manager, nullptr);
  auto old_player = start(NameClaim::Own, "Old App");
  const auto read_app = [&] {
    const auto session = listed_session(*manager, "app");
    EXPECT_NE(session, nullptr);
    return session;
  };
  const auto old_session = read_app();
  ASSERT_NE(old_session, nullptr);
  EXPECT_EQ(old_session->app_info().value_or(platform::MediaAppInfo{}).identity, "Old App");
  const auto old_timeline = old_session->timeline_properties();
  ASSERT_TRUE(old_timeline && old_timeline->last_updated_time);
  other.set_status("Playing");
  EXPECT_EQ(current_id(*manager), "other");

  // The same track, position and status as the old one had: only the owner changes.
  const auto before = platform::ticks_since_1601(real_clock().wall_now());
  const auto new_player = start(NameClaim::TakeOver, "New App");
  EXPECT_EQ(current_id(*manager), "app");  // it began to play after the other one
  const auto session = read_app();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->app_info().value_or(platform::MediaAppInfo{}).identity, "New App");
  const auto timeline = session->timeline_properties();
  ASSERT_TRUE(timeline && timeline->last_updated_time);
  EXPECT_GE(*timeline->last_updated_time, before);
  EXPECT_EQ(listed_app_ids(*manager), (std::vector<std::string>{"other", "app"}));
}

// One playing player and its session, listed by a fresh manager.
class OnePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    player.set_track({.title = "Song", .length_us = 215'000'000});
    player.set_status("Playing");
    manager = request_manager();
    ASSERT_NE(manager, nullptr);
    session = listed_session(*manager, "vlc");
    ASSERT_NE(session, nullptr);
  }

  TestPlayer player{"vlc"};
  std::shared_ptr<platform::MediaSessionManager> manager;
  std::shared_ptr<platform::MediaSession> session;
};

// The position is asked for at every read; its stamp is when it last changed value, or the
// player last seeked, changed state or changed track: a player that does not move its position
// while it plays keeps the stamp of when it last did.
TEST_F(OnePlayerTest, ThePositionIsStampedWhenItLastChanged) {
  const auto read = [&] {
    const auto fresh = listed_session(*manager, "vlc");
    EXPECT_NE(fresh, nullptr);
    const auto timeline = fresh ? fresh->timeline_properties() : fail("no session");
    EXPECT_TRUE(timeline.has_value());
    EXPECT_TRUE(timeline && timeline->last_updated_time.has_value());
    return timeline.value_or(platform::MediaTimelineProperties{});
  };
  struct Change {
    const char* name;
    std::function<void()> change;
    bool stamped_anew;
  };
  const Change changes[] = {
      {"a new position", [&] { player.set_position_us(61'000'000); }, true},
      {"the same position", [] {}, false},
      {"the same position again", [&] { player.set_position_us(61'000'000); }, false},
      {"a seek to the same position", [&] { player.seek_us(61'000'000); }, true},
      {"paused", [&] { player.set_status("Paused"); }, true},
      {"paused, nothing signalled", [] {}, false},
      {"playing again", [&] { player.set_status("Playing"); }, true},
      {"another track", [&] { player.set_track({.title = "Next", .length_us = 9'000'000}); }, true},
      {"the same track again", [&] { player.set_track({.title = "Next", .length_us = 9'000'000}); },
       false},
      {"another position", [&] { player.set_position_us(5); }, true},
  };
  std::int64_t stamp = read().last_updated_time.value_or(0);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const auto before = platform::ticks_since_1601(real_clock().wall_now());
    c.change();
    const auto timeline = read();
    ASSERT_TRUE(timeline.last_updated_time.has_value());
    if (c.stamped_anew) {
      EXPECT_GE(*timeline.last_updated_time, before);
    } else {
      EXPECT_EQ(*timeline.last_updated_time, stamp);
    }
    stamp = *timeline.last_updated_time;
  }
  EXPECT_EQ(read().position, 50);
}

// A player whose position stands still while it plays still shows a moving position, as of the
// time it last changed.
TEST_F(OnePlayerTest, AStandingPositionMovesOnWhilePlaying) {
  player.set_position_us(30'000'000);
  ManualClock clock(real_clock().wall_now());
  WindowsMediaSource source(
      [this]() -> Result<std::shared_ptr<platform::MediaSessionManager>> { return manager; },
      clock);
  const auto first = source.current_track();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(first->position_ms, 30'000u);
  // Five seconds after now: the player's stamp comes from the real clock.
  clock.advance(
      std::chrono::duration_cast<Clock::duration>(real_clock().wall_now() - clock.wall_now()) +
      std::chrono::seconds(5));
  const auto second = source.current_track();
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(second->position_ms, 35'000u);
  EXPECT_LT(second->position_ms, 215'000u);
}

// Everything of a pass comes from one GetAll: title, length, status, position and cover.
TEST_F(OnePlayerTest, OneReadOfThePlayerPerPass) {
  // A large cover sent inline, as some players do.
  const std::string inline_cover(256 * 1024, 'A');
  player.set_track({.title = "Song",
                    .length_us = 215'000'000,
                    .art_url = "data:image/png;base64," + inline_cover});
  WindowsMediaSource source(
      [this]() -> Result<std::shared_ptr<platform::MediaSessionManager>> { return manager; });
  ASSERT_TRUE(source.current_track().has_value());
  (void)player.reads();
  for (int pass = 0; pass < 2; ++pass) {
    const auto track = source.current_track();
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ(track->title, "Song");
    EXPECT_EQ(track->duration_ms, 215'000u);
    EXPECT_TRUE(track->playing);
    const auto cover = source.artwork_bytes(*track);
    ASSERT_TRUE(cover.has_value());
    EXPECT_EQ(cover->size(), inline_cover.size() / 4 * 3);
    EXPECT_EQ(player.reads(), std::vector<std::string>{"GetAll org.mpris.MediaPlayer2.Player"});
  }
}

TEST_F(OnePlayerTest, AHungPlayerCostsNoMoreThanTheCallTimeout) {
  WindowsMediaSource source(
      [this]() -> Result<std::shared_ptr<platform::MediaSessionManager>> { return manager; });

  player.freeze();
  // The manager gives up on it after the time-out instead of waiting for it, and its sessions say
  // so without asking it again.
  const auto hung = listed_session(*manager, "vlc");
  ASSERT_NE(hung, nullptr);
  EXPECT_FALSE(hung->media_properties().has_value());
  EXPECT_TRUE(hung->did_not_answer());
  // A request is sent all the same, without waiting for an answer.
  EXPECT_FALSE(hung->try_skip_next().has_value());
  // Nothing was shown before, so there is nothing to keep.
  EXPECT_EQ(source.current_track(), std::nullopt);
  EXPECT_EQ(current_id(*manager), "vlc");
  player.thaw();
  EXPECT_EQ(player.requests(), std::vector<std::string>{"Next"});
  player.set_status("Playing");
  const auto thawed = listed_session(*manager, "vlc");
  ASSERT_NE(thawed, nullptr);
  EXPECT_TRUE(thawed->media_properties().has_value());
}

// The method calls on the session bus, as a monitor connection sees them: every call made
// between two marks, by anyone.
class BusCalls {
 public:
  BusCalls() {
    GError* error = nullptr;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    EXPECT_TRUE(address) << take_message(error);
    connection_.reset(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    EXPECT_TRUE(connection_) << take_message(error);
    if (!connection_) return;
    // The marks' own connection, up before the monitor looks.
    marker_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    EXPECT_TRUE(marker_) << take_message(error);
    g_dbus_connection_add_filter(connection_.get(), &BusCalls::on_message, this, nullptr);
    GVariantRef reply(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
        g_variant_new_parsed("([\"type='method_call'\"], @u 0)"), nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error));
    EXPECT_TRUE(reply) << take_message(error);
  }
  BusCalls(const BusCalls&) = delete;
  BusCalls& operator=(const BusCalls&) = delete;
  ~BusCalls() {
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }

  // The calls made since the last mark ("Interface.Member" each), once the monitor has seen
  // everything up to this mark: the bus passes messages on in the order it received them.
  std::vector<std::string> since_last_mark() {
    const std::string mark = std::string(kMark) + std::to_string(++marks_);
    GVariantRef asked(g_dbus_connection_call_sync(
        marker_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", mark.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr));
    std::unique_lock lock(mutex_);
    const bool seen = seen_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::ranges::find(calls_, mark) != calls_.end();
    });
    EXPECT_TRUE(seen) << "the monitor never saw " << mark;
    const auto at = std::ranges::find(calls_, mark);
    std::vector<std::string> between;
    std::copy_if(calls_.begin(), at, std::back_inserter(between),
                 [](const std::string& call) { return !call.starts_with(kMark); });
    calls_.erase(calls_.begin(), at == calls_.end() ? at : at + 1);
    return between;
  }

 private:
  static GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message,
                                  gboolean incoming, gpointer self) {
    // Only the answers to this connection's own calls are its own business.
    const char* destination = g_dbus_message_get_destination(message);
    const char* own_name = g_dbus_connection_get_unique_name(connection);
    if (!incoming || (destination != nullptr && own_name != nullptr &&
                      std::strcmp(destination, own_name) == 0)) {
      return message;
    }
    auto& calls = *static_cast<BusCalls*>(self);
    if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const char* interface = g_dbus_message_get_interface(message);
      const char* member = g_dbus_message_get_member(message);
      std::string call = std::string(interface ? interface : "") + "." + (member ? member : "");
      // A mark is known by the name it asks about.
      GVariant* body = g_dbus_message_get_body(message);
      const char* asked = nullptr;
      if (call == "org.freedesktop.DBus.NameHasOwner" && body != nullptr &&
          g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
        g_variant_get(body, "(&s)", &asked);
        if (std::string_view(asked).starts_with(kMark)) call = asked;
      }
      std::lock_guard lock(calls.mutex_);
      calls.calls_.push_back(std::move(call));
      calls.seen_.notify_all();
    }
    // A monitor never answers: what it sees of others goes no further.
    g_object_unref(message);
    return nullptr;
  }

  static constexpr std::string_view kMark = "org.orvelle.mark";

  GObjectRef<GDBusConnection> connection_;  // the monitor
  GObjectRef<GDBusConnection> marker_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<std::string> calls_;
  int marks_ = 0;
};

// A pass of the watcher asks the manager for the current session and, when that one does not
// play, for the list (which comes from the same round trip). Without a player that costs the bus
// nothing; with one, a round trip to the bus, and the player's one GetAll while it plays. A player
// that does not play is asked again only once it has signalled something: a pass over it sees
// what it signalled, and otherwise costs only the round trip. So is one that did not answer in
// time.
TEST(MprisSessions, WhatAPassAsksOfTheBus) {
  auto manager = request_manager();
  ASSERT_NE(manager, nullptr);
  const auto pass = [&]() -> std::shared_ptr<platform::MediaSession> {
    const auto current = manager->current_session();
    EXPECT_TRUE(current.has_value());
    if (!current) return nullptr;
    if (*current && (*current)->playback_info().value_or(platform::MediaPlaybackInfo{}).status ==
                        MediaPlaybackStatus::Playing) {
      return *current;
    }
    EXPECT_TRUE(manager->sessions().has_value());
    return *current;
  };
  BusCalls calls;
  (void)calls.since_last_mark();
  for (int i = 0; i < 3; ++i)
    pass();
  EXPECT_EQ(calls.since_last_mark(), std::vector<std::string>{});

  TestPlayer player("vlc");
  player.set_track({.title = "Song"});
  player.set_status("Playing");
  // Knowing no player before, the manager makes no round trip: it sees the player at the first
  // call after the bus's notice has reached this process, which no event here tells.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       current_id(*manager) != "vlc";) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the player was never seen";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // What one pass asks of the bus, and what it sees of the current player: every call made to
  // see it counts.
  struct Pass {
    std::vector<std::string> asked;
    std::string seen;  // status, title and position of the current player
  };
  const auto measured_pass = [&] {
    (void)calls.since_last_mark();
    const auto current = pass();
    std::string seen = "none";
    if (current) {
      const auto status = current->playback_info().value_or(platform::MediaPlaybackInfo{}).status;
      const auto properties = current->media_properties();
      const auto timeline = current->timeline_properties();
      seen = std::string(status ? status_name(*status) : "?") + " \"" +
             (properties ? properties->title.value_or("?") : "?") + "\" at " +
             (timeline && timeline->position ? std::to_string(*timeline->position / 10'000'000)
                                             : "?") +
             " s";
    }
    return Pass{calls.since_last_mark(), seen};
  };
  const std::string ping = "org.freedesktop.DBus.Peer.Ping";
  const std::string get_all = "org.freedesktop.DBus.Properties.GetAll";
  // The player has signalled each change when its setter returns, and a pass's round trip sees
  // every signal the bus received before it.
  std::unique_ptr<TestPlayer> restarted;
  struct Step {
    const char* name;
    std::function<void()> change;
    Pass pass;
  };
  const Step steps[] = {
      {"playing", [] {}, {{ping, get_all}, "Playing \"Song\" at 0 s"}},
      {"stopped",
       [&] { player.set_status("Stopped"); },
       {{ping, get_all}, "Stopped \"Song\" at 0 s"}},
      {"stopped, nothing signalled", [] {}, {{ping}, "Stopped \"Song\" at 0 s"}},
      {"another track while stopped",
       [&] { player.set_track({.title = "Next"}); },
       {{ping, get_all}, "Stopped \"Next\" at 0 s"}},
      {"nothing signalled", [] {}, {{ping}, "Stopped \"Next\" at 0 s"}},
      {"paused", [&] { player.set_status("Paused"); }, {{ping, get_all}, "Paused \"Next\" at 0 s"}},
      {"paused, nothing signalled", [] {}, {{ping}, "Paused \"Next\" at 0 s"}},
      {"a seek while paused",
       [&] { player.seek_us(61'000'000); },
       {{ping, get_all}, "Paused \"Next\" at 61 s"}},
      {"nothing signalled after the seek", [] {}, {{ping}, "Paused \"Next\" at 61 s"}},
      {"another property changed",
       [&] { player.set("CanGoNext", g_variant_new_boolean(FALSE)); },
       {{ping, get_all}, "Paused \"Next\" at 61 s"}},
      {"a property gone",
       [&] { player.unset("Metadata"); },
       {{ping, get_all}, "Paused \"?\" at 61 s"}},
      // The new process says nothing of its own: only the change of owner tells.
      // Asked, with its name as it presents itself.
      {"restarted under its name, stopped with no track",
       [&] { restarted = std::make_unique<TestPlayer>("vlc", "", "", NameClaim::TakeOver); },
       {{ping, get_all, get_all}, "Stopped \"\" at 0 s"}},
      {"nothing signalled since the restart", [] {}, {{ping}, "Stopped \"\" at 0 s"}},
      {"playing again",
       [&] { restarted->set_status("Playing"); },
       {{ping, get_all}, "Playing \"\" at 0 s"}},
      {"still playing: read at every pass", [] {}, {{ping, get_all}, "Playing \"\" at 0 s"}},
      // Asked, and given up on at the time-out.
      {"hung while playing",
       [&] { restarted->freeze(); },
       {{ping, get_all}, "Stopped \"?\" at ? s"}},
      {"still hung: not asked again", [] {}, {{ping}, "Stopped \"?\" at ? s"}},
      {"back, and signalling",
       [&] {
         restarted->thaw();
         restarted->set_status("Paused");
       },
       {{ping, get_all}, "Paused \"\" at 0 s"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const Pass measured = measured_pass();
    EXPECT_EQ(measured.asked, step.pass.asked);
    EXPECT_EQ(measured.seen, step.pass.seen);
  }
}

// A huge answer has the manager go on over a new connection (the old one would keep a buffer of
// its size): players are still heard, also one that only signals its changes.
TEST(MprisSessions, AfterAHugeAnswerEveryPlayerIsStillHeard) {
  ChildProcess huge({ORVELLE_TEST_PYTHON, ORVELLE_TEST_SCRIPTS "/huge_text_player.py", "huge"});
  ASSERT_EQ(huge.read_line(), "ready");
  TestPlayer idle("vlc");
  idle.set_track({.title = "Song"});
  idle.set_status("Paused");
  auto manager = request_manager();
  ASSERT_NE(manager, nullptr);
  // Until the title is `title`, or begins with it when `whole` is false.
  const auto wait_for_title = [&](const std::string& title, bool whole) {
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      const auto current = manager->current_session();
      ASSERT_TRUE(current.has_value() && *current);
      EXPECT_EQ((*current)->app_id().value_or(""), "huge");
      const auto properties = (*current)->media_properties();
      const std::string shown = properties ? properties->title.value_or("") : "";
      if (whole ? shown == title : shown.starts_with(title)) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never read " << title;
    }
  };
  wait_for_title("Short", true);
  BusCalls calls;
  (void)calls.since_last_mark();
  huge.write("title " + std::to_string(platform::mpris::kHugeMessageBytes + 1) + "\n");
  wait_for_title("Huge xxx", false);
  EXPECT_EQ(current_id(*manager), "huge");
  const auto asked = calls.since_last_mark();
  EXPECT_NE(std::ranges::find(asked, "org.freedesktop.DBus.Hello"), asked.end())
      << "no new connection";
  // The idle player is asked nothing more: only its signal tells that it plays.
  idle.set_status("Playing");
  EXPECT_EQ(current_id(*manager), "vlc");
  idle.set_status("Paused");
  huge.write("title 10\n");
  wait_for_title("Huge xxxxxxxxxx", true);
}

// An idle player's last answer stands only while it is there: a session handed out before it left
// and read after the manager heard of it asks the player, and fails.
TEST(MprisSessions, APlayerThatLeftDoesNotAnswerFromItsLastAnswer) {
  TestPlayer player("vlc");
  player.set_track({.title = "Song"});
  player.set_status("Paused");
  auto manager = request_manager();
  ASSERT_NE(manager, nullptr);
  const auto read = listed_session(*manager, "vlc");
  ASSERT_NE(read, nullptr);
  ASSERT_TRUE(read->playback_info().has_value());
  const auto held = listed_session(*manager, "vlc");
  ASSERT_NE(held, nullptr);
  player.leave();
  EXPECT_EQ(listed_app_ids(*manager), std::vector<std::string>{});
  EXPECT_FALSE(held->playback_info().has_value());
  EXPECT_FALSE(held->did_not_answer());
}

TEST(MprisSessions, RequestingFailsWithoutABus) {
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvelle-test-bus");
  EXPECT_FALSE(platform::request_media_session_manager().has_value());
}

// --- what players publish, read through the session source -----------------------------------

// Public: the table's entries script the player through it.
class BadInputTest : public ::testing::Test {
 public:
  void SetUp() override {
    write_file(dir.path() / "cover", "\x89PNG cover");
    source.emplace(platform::request_media_session_manager);
  }

  // A paused player with a well-formed track and cover.
  void publish_baseline() {
    player.set_track(baseline());
    player.set_position_us(61'000'000);
    player.set_status("Paused");
  }

  TrackInfo baseline() const {
    return {.title = "Song",
            .artists = {"Band"},
            .album = "Record",
            .length_us = 215'000'000,
            .art_url = file_url(dir.path() / "cover")};
  }

  // The baseline Metadata with `key` replaced by `value` (floating), or left out when null.
  GVariant* metadata_with(const char* key, GVariant* value) const {
    platform::GVariantRef base(g_variant_ref_sink(metadata_of(baseline())));
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    GVariantIter iter;
    g_variant_iter_init(&iter, base.get());
    const char* name = nullptr;
    GVariant* entry = nullptr;
    while (g_variant_iter_loop(&iter, "{&sv}", &name, &entry)) {
      if (std::strcmp(name, key) != 0) g_variant_builder_add(&builder, "{sv}", name, entry);
    }
    if (value) g_variant_builder_add(&builder, "{sv}", key, value);
    return g_variant_builder_end(&builder);
  }

  TempDir dir;
  TestPlayer player{"bad"};
  std::optional<WindowsMediaSource> source;
};

struct BadInput {
  const char* name;
  std::function<void(BadInputTest&)> publish;
  // How the track differs from the baseline; none: no track at all.
  std::optional<std::function<void(Track&)>> track;
  bool cover = true;
  // The player publishes no cover to read: no read would find one.
  bool no_cover_to_read = false;
};

const std::function<void(Track&)> kUnchanged = [](Track&) {};

TEST_F(BadInputTest, ReportsNoTrackOrNoBytesAndNeverCrashes) {
  const auto set = [](const char* property, auto make_value) {
    return [=](BadInputTest& t) { t.player.set(property, make_value()); };
  };
  const auto metadata = [](const char* key, auto make_value) {
    return [=](BadInputTest& t) { t.player.set("Metadata", t.metadata_with(key, make_value())); };
  };
  const auto cover_at = [](std::function<std::string(const fs::path&)> make_url) {
    return [=](BadInputTest& t) {
      t.player.set(
          "Metadata",
          t.metadata_with("mpris:artUrl", g_variant_new_string(make_url(t.dir.path()).c_str())));
    };
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::string huge(1024 * 1024, 'x');
  // Four bytes a character, so that a cut by bytes would break one.
  std::string huge_clefs;
  for (int i = 0; i < 300'000; ++i)
    huge_clefs += "\xf0\x9d\x84\x9e";
  const std::string cut(platform::mpris::kMaxPlayerTextLength, 'x');
  const std::string cut_clefs = huge_clefs.substr(0, 4 * platform::mpris::kMaxPlayerTextLength);

  const BadInput cases[] = {
      {"well formed", [](BadInputTest&) {}, kUnchanged},
      {"status of another type", set("PlaybackStatus", [] { return g_variant_new_int32(4); }),
       std::nullopt},
      {"unknown status", set("PlaybackStatus", [] { return g_variant_new_string("Buffering"); }),
       std::nullopt},
      {"no status", [](BadInputTest& t) { t.player.unset("PlaybackStatus"); }, std::nullopt},
      {"metadata of another type", set("Metadata", [] { return g_variant_new_strv(nullptr, 0); }),
       std::nullopt, false},
      {"no metadata", [](BadInputTest& t) { t.player.unset("Metadata"); }, std::nullopt, false},
      {"title of another type", metadata("xesam:title", [] { return g_variant_new_int32(1); }),
       std::nullopt},
      {"no title", metadata("xesam:title", [] { return nullptr; }),
       [](Track& t) {
         t.title = "";
         t.key = "bad||Band|Record";
       }},
      {"a huge title", metadata("xesam:title", [&] { return g_variant_new_string(huge.c_str()); }),
       [&](Track& t) {
         t.title = cut;
         t.key = "bad|" + cut + "|Band|Record";
       }},
      {"a huge title of characters of four bytes",
       metadata("xesam:title", [&] { return g_variant_new_string(huge_clefs.c_str()); }),
       [&](Track& t) {
         t.title = cut_clefs;
         t.key = "bad|" + cut_clefs + "|Band|Record";
       }},
      {"a huge album", metadata("xesam:album", [&] { return g_variant_new_string(huge.c_str()); }),
       [&](Track& t) {
         t.album = cut;
         t.key = "bad|Song|Band|" + cut;
       }},
      {"a huge artist in many names",
       metadata("xesam:artist",
                [&] {
                  const std::vector<const char*> names(100'000, "Band");
                  return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
                }),
       [&](Track& t) {
         std::string joined = "Band";
         while (joined.size() < platform::mpris::kMaxPlayerTextLength)
           joined += ", Band";
         t.artist = joined.substr(0, platform::mpris::kMaxPlayerTextLength);
         t.key = "bad|Song|" + t.artist + "|Record";
       }},
      {"one artist as a string",
       metadata("xesam:artist", [] { return g_variant_new_string("Solo"); }),
       [](Track& t) {
         t.artist = "Solo";
         t.key = "bad|Song|Solo|Record";
       }},
      {"several artists",
       metadata("xesam:artist",
                [] {
                  const char* names[] = {"A", "B"};
                  return g_variant_new_strv(names, 2);
                }),
       [](Track& t) {
         t.artist = "A, B";
         t.key = "bad|Song|A, B|Record";
       }},
      {"artist of another type", metadata("xesam:artist", [] { return g_variant_new_int32(7); }),
       [](Track& t) {
         t.artist = "";
         t.key = "bad|Song||Record";
       }},
      {"album of another type", metadata("xesam:album", [] { return g_variant_new_boolean(true); }),
       [](Track& t) {
         t.album = "";
         t.key = "bad|Song|Band|";
       }},
      {"negative length", metadata("mpris:length", [] { return g_variant_new_int64(-5); }),
       [](Track& t) { t.duration_ms = 0; }},
      {"length as text", metadata("mpris:length", [] { return g_variant_new_string("215"); }),
       [](Track& t) { t.duration_ms = 0; }},
      {"length as a fraction", metadata("mpris:length", [] { return g_variant_new_double(2e8); }),
       [](Track& t) { t.duration_ms = 0; }},
      {"no length", metadata("mpris:length", [] { return nullptr; }),
       [](Track& t) { t.duration_ms = 0; }},
      {"length unsigned",
       metadata("mpris:length", [] { return g_variant_new_uint64(215'000'000); }), kUnchanged},
      {"absurd length", metadata("mpris:length", [] { return g_variant_new_int64(kMax); }),
       [](Track& t) { t.duration_ms = kMax / 10'000; }},
      {"absurd unsigned length",
       metadata("mpris:length",
                [] { return g_variant_new_uint64(std::numeric_limits<std::uint64_t>::max()); }),
       [](Track& t) { t.duration_ms = kMax / 10'000; }},
      {"negative position", set("Position", [] { return g_variant_new_int64(-3'000'000); }),
       [](Track& t) { t.position_ms = 0; }},
      {"absurd position", set("Position", [] { return g_variant_new_int64(kMax); }),
       [](Track& t) { t.position_ms = 215'000; }},
      {"most negative position",
       set("Position",
           [] { return g_variant_new_int64(std::numeric_limits<std::int64_t>::min()); }),
       [](Track& t) { t.position_ms = 0; }},
      {"position as text", set("Position", [] { return g_variant_new_string("61"); }),
       [](Track& t) { t.position_ms = 0; }},
      {"no position", [](BadInputTest& t) { t.player.unset("Position"); },
       [](Track& t) { t.position_ms = 0; }},
      {"cover of another type", metadata("mpris:artUrl", [] { return g_variant_new_int32(1); }),
       kUnchanged, false, true},
      {"empty cover address", metadata("mpris:artUrl", [] { return g_variant_new_string(""); }),
       kUnchanged, false, true},
      // The file is there: only the address's length keeps it from being read.
      {"cover address of more than 4 KiB", cover_at([](const fs::path& d) {
         return "file://" + std::string(4096, '/') + (d / "cover").string().substr(1);
       }),
       kUnchanged, false, true},
      {"cover address of 4 KiB", cover_at([](const fs::path& d) {
         const std::string path = (d / "cover").string().substr(1);
         return "file://" + std::string(4096 - 7 - path.size(), '/') + path;
       }),
       kUnchanged, true},
      {"cover address that is not one", cover_at([](const fs::path&) { return "not a url"; }),
       kUnchanged, false},
      {"cover over ftp", cover_at([](const fs::path&) { return "ftp://example.org/c.png"; }),
       kUnchanged, false},
      {"cover on another host",
       cover_at([](const fs::path& d) { return "file://elsewhere" + (d / "cover").string(); }),
       kUnchanged, false},
      {"missing cover file", cover_at([](const fs::path& d) { return file_url(d / "gone"); }),
       kUnchanged, false},
      {"cover is a folder", cover_at([](const fs::path& d) { return file_url(d); }), kUnchanged,
       false},
      {"cover is a FIFO", cover_at([](const fs::path& d) {
         ::mkfifo((d / "fifo").c_str(), 0600);
         return file_url(d / "fifo");
       }),
       kUnchanged, false},
      {"cover is a device", cover_at([](const fs::path&) { return "file:///dev/zero"; }),
       kUnchanged, false},
      {"cover is a 4 GiB sparse file", cover_at([](const fs::path& d) {
         const fs::path sparse = d / "sparse";
         const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         EXPECT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
         ::close(fd);
         return file_url(sparse);
       }),
       kUnchanged, false},
      {"cover as a data URL",
       cover_at([](const fs::path&) { return "data:image/png;base64,iVBORw=="; }), kUnchanged,
       true},
  };
  const Track baseline_track{.player = "bad",
                             .title = "Song",
                             .artist = "Band",
                             .album = "Record",
                             .playing = false,
                             .position_ms = 61'000,
                             .duration_ms = 215'000,
                             .key = "bad|Song|Band|Record"};
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    publish_baseline();
    c.publish(*this);
    const auto track = source->current_track();
    if (!c.track) {
      EXPECT_EQ(track, std::nullopt);
    } else {
      Track expected = baseline_track;
      (*c.track)(expected);
      EXPECT_EQ(track, expected);
    }
    EXPECT_EQ(source->artwork_bytes({}).has_value(), c.cover);
    EXPECT_EQ(source->artwork_missing(), c.no_cover_to_read);
  }
}

TEST_F(BadInputTest, APlayerThatVanishesBetweenCallsLeavesNoTrackAndNoCover) {
  publish_baseline();
  ASSERT_TRUE(source->current_track().has_value());
  player.kill();
  source->send_control(std::nullopt, MediaCommand::Next);
  EXPECT_EQ(source->current_track(), std::nullopt);
  EXPECT_EQ(source->artwork_bytes({}), std::nullopt);
  EXPECT_FALSE(source->artwork_pending());
}

}  // namespace
}  // namespace orvelle::testing
