/*
 * Tests the media-session source, the player-name table and the 1601 tick clock over a simulated
 * session backend. Each test scripts a SimMediaSessions world with session states, failing read
 * steps, sessions that do not answer and a current session, then builds a WindowsMediaSource from
 * that world's request function and a manual clock fixed at kNow. current_track polls: it requests
 * the manager, picks a session and remembers it. artwork_bytes and send_control go to that polled
 * session, or to a fresh pick when nothing was polled yet, so the order of calls in each test
 * matters.
 */
#include "media/session_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/sim/media_sessions_sim.h"
#include "support/manual_clock.h"
#include "support/player_names.h"

namespace orvelle {
namespace {

using platform::MediaPlaybackStatus;
using platform::sim::ManagerStep;
using platform::sim::MediaStep;
using platform::sim::SimMediaSession;
using platform::sim::SimMediaSessions;
using platform::sim::SimSessionState;
using platform::sim::TransportRequest;

// Ticks are counted at 10,000 per millisecond, so one tick is 100 ns and kSecond is 10,000,000
// ticks.
constexpr std::int64_t kTicksPerMs = 10'000;
constexpr std::int64_t kSecond = 1000 * kTicksPerMs;
// 2024-05-01 in ticks since 1601: the fixed "now" of these tests, on their clock.
constexpr std::int64_t kNow = 133'590'000'000'000'000;
// The same moment as kNow on the system clock; NowTicks checks that ticks_since_1601(kNowTime)
// equals kNow.
constexpr std::chrono::system_clock::time_point kNowTime{std::chrono::seconds(1'714'526'400)};

// Default session state. The position is 61 s of a 215 s track, stamped at kNow, so a playing
// track gains no elapsed time unless a test moves the stamp back. Tests copy this state and change
// single fields.
SimSessionState session_state(std::string app_id, MediaPlaybackStatus status) {
  return SimSessionState{
      .app_id = std::move(app_id),
      .status = status,
      .title = "Title",
      .artist = "Artist",
      .album_title = "Album",
      .end_time = 215 * kSecond,
      .position = 61 * kSecond,
      .last_updated_time = kNow,
      .thumbnail = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 1, 2, 3},
  };
}

// The members are set up in declaration order, so world and clock already exist when source is
// built from them; moving source above either would hand it an unset object.
class SessionSourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimMediaSessions> world = std::make_shared<SimMediaSessions>();
  testing::ManualClock clock{kNowTime};
  WindowsMediaSource source{world->request_function(), clock};

  // Only adds the session to the fixture world; it does not make it current.
  std::shared_ptr<SimMediaSession> add(std::string app_id, MediaPlaybackStatus status) {
    return world->add(session_state(std::move(app_id), status));
  }
};

// --- which session is followed -------------------------------------------------------------

struct ChoiceCase {
  // Shown through SCOPED_TRACE so a failing expectation names its case.
  const char* name;
  std::vector<std::optional<MediaPlaybackStatus>> list;  // none: an entry that cannot be had
  std::optional<int> current;                            // index into `list`
  // Index of the session pick_session must return, or none when it must return nullptr.
  std::optional<int> chosen;
  // Indices of sessions whose playback-status read fails; they must name obtainable entries,
  // because sessions holds nullptr for the others.
  std::vector<int> status_unreadable = {};
  // Manager steps that fail for the whole case, such as listing the sessions or asking for the
  // current one.
  std::vector<ManagerStep> failing = {};
  std::vector<int> not_answering = {};  // applications that do not answer in time
};

constexpr auto kPlaying = MediaPlaybackStatus::Playing;
constexpr auto kPaused = MediaPlaybackStatus::Paused;
constexpr auto kStopped = MediaPlaybackStatus::Stopped;

// Worked rules from the table: a playing current session wins; a paused or stopped current session
// loses to a playing one found in the list but is kept when nothing plays. The walk stops at an
// entry that cannot be had, so {Paused current, unobtainable, Playing} keeps index 0. An
// unreadable status counts as not playing. A failing list falls back to the current session, and a
// failing current-session request falls back to the list. A current session that does not answer
// is kept over one that plays.
TEST_F(SessionSourceTest, ChoosesTheSessionToFollow) {
  const ChoiceCase cases[] = {
      {"the current session when it plays", {kPlaying, kPlaying}, 1, 1},
      {"a playing one over a paused current one", {kPaused, kPlaying}, 0, 1},
      {"the first playing one when none is current", {kPaused, kPlaying, kPlaying}, {}, 1},
      {"the paused current one when nothing plays", {kStopped, kPaused}, 1, 1},
      {"the stopped current one when nothing plays", {kStopped, kPaused}, 0, 0},
      {"none when nothing plays and none is current", {kPaused, kStopped}, {}, {}},
      {"none without sessions", {}, {}, {}},
      {"the walk ends at an entry that cannot be had", {kPaused, std::nullopt, kPlaying}, 0, 0},
      {"a status that cannot be read is not playing", {kPlaying, kPlaying}, {}, 1, {0}},
      {"an unreadable current status walks the list", {kPlaying, kPlaying}, 0, 1, {0}},
      {"the current one when the list fails",
       {kPaused, kPlaying},
       0,
       0,
       {},
       {ManagerStep::Sessions}},
      {"the list when the current one fails",
       {kPaused, kPlaying},
       0,
       1,
       {},
       {ManagerStep::CurrentSession}},
      // A moment's silence is no reason to leave the session followed for another one.
      {"the current session does not answer while another one plays",
       {kPaused, kPlaying},
       0,
       0,
       {},
       {},
       {0}},
  };
  // Each case builds its own world, so failing steps and current sessions never carry over into
  // the next case or into the fixture world.
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<SimMediaSessions>();
    std::vector<std::shared_ptr<SimMediaSession>> sessions;
    for (const auto& status : c.list) {
      if (!status) {
        // The unobtainable entry still takes an index in the world; the nullptr keeps `sessions`
        // indexed like `list`.
        scripted->add_unobtainable();
        sessions.push_back(nullptr);
        continue;
      }
      // Sessions are named app0, app1 and so on by their index, so picked sessions stay distinct.
      auto state = session_state("app" + std::to_string(sessions.size()), *status);
      // A session answers unless its index appears in not_answering.
      state.answers = std::ranges::find(c.not_answering, static_cast<int>(sessions.size())) ==
                      c.not_answering.end();
      sessions.push_back(scripted->add(std::move(state)));
    }
    for (int index : c.status_unreadable)
      sessions[index]->set_failing(MediaStep::PlaybackStatus);
    if (c.current) scripted->set_current(sessions[*c.current]);
    for (ManagerStep step : c.failing)
      scripted->set_failing(step);

    // A fresh source per case, so no kept manager or polled session from an earlier case affects
    // the pick.
    WindowsMediaSource picker(scripted->request_function(), clock);
    const auto picked = picker.pick_session();
    if (c.chosen) {
      // Compares shared_ptr identity: the pick must be the very session object the world handed
      // out.
      EXPECT_EQ(picked, sessions[*c.chosen]);
    } else {
      EXPECT_EQ(picked, nullptr);
    }
  }
}

// While the manager request fails, each poll asks again and gives no track, so the count is 2.
// After one success the manager is kept: two more polls add only one request, giving 3.
TEST_F(SessionSourceTest, RequestsTheManagerUntilItSucceedsThenKeepsIt) {
  add("vlc", kPlaying);
  world->set_failing(ManagerStep::Request);
  EXPECT_EQ(source.current_track(), std::nullopt);
  EXPECT_EQ(source.current_track(), std::nullopt);
  EXPECT_EQ(world->request_count(), 2);

  world->set_failing(ManagerStep::Request, false);
  EXPECT_NE(source.current_track(), std::nullopt);
  EXPECT_NE(source.current_track(), std::nullopt);
  EXPECT_EQ(world->request_count(), 3);
}

// --- the track ------------------------------------------------------------------------------

TEST_F(SessionSourceTest, TurnsTheSessionIntoATrack) {
  // The packaged app id is turned into the short player name through the same name table as
  // player_display_name.
  auto state = session_state("SpotifyAB.SpotifyMusic_zpdnekdrzrea0!Spotify", kPaused);
  state.title = "Song";
  state.artist = "Band";
  state.album_title = "Record";
  world->set_current(world->add(state));
  // Paused, so the 61 s position is not moved on; 61 s and 215 s in ticks become 61000 and 215000
  // ms. The key joins player, title, artist and album with '|'.
  EXPECT_EQ(source.current_track(), (Track{
                                        .player = "Spotify",
                                        .title = "Song",
                                        .artist = "Band",
                                        .album = "Record",
                                        .playing = false,
                                        .position_ms = 61000,
                                        .duration_ms = 215000,
                                        .key = "Spotify|Song|Band|Record",
                                    }));
}

// Parts are joined as they are, so a '|' inside a title cannot be told from a separator, and an
// empty artist leaves two bars side by side.
TEST_F(SessionSourceTest, KeyPartsAreNotEscapedAndAnEmptyTitleIsATrack) {
  auto session = add("vlc", kPlaying);
  auto state = session->state();
  state.title = "a|b";
  state.artist = "";
  session->set_state(state);
  EXPECT_EQ(source.current_track()->key, "VLC|a|b||Album");

  state.title = "";
  session->set_state(state);
  // An empty title still gives a track, whose key keeps empty slots for title and artist.
  const auto track = source.current_track();
  ASSERT_TRUE(track.has_value());
  EXPECT_EQ(track->title, "");
  EXPECT_EQ(track->key, "VLC|||Album");
}

// Position and end time are in ticks, the update time in ticks since 1601; the expected values are
// whole milliseconds.
struct TimeCase {
  const char* name;
  MediaPlaybackStatus status;
  std::int64_t position;
  std::int64_t end_time;
  std::optional<std::int64_t> last_updated;  // none: cannot be read
  std::uint64_t position_ms;
  std::uint64_t duration_ms;
};

// Elapsed time is added only for a playing track with a readable, positive update time that is not
// after now, and only when the elapsed time is shorter than the track. Worked: a stamp 25,000,000
// ticks old is 2,500 ms, so 61000 + 2500 = 63500; 5,000 ticks is 0 whole ms; exactly 215 s elapsed
// adds nothing; 214 s + 2 s = 216000 is clamped to 215000. With an end time of 0 nothing is added
// or clamped. Negative values become 0, and leftover ticks under 1 ms are dropped.
TEST_F(SessionSourceTest, MovesAPlayingPositionOnAndClampsIt) {
  const TimeCase cases[] = {
      {"updated 2.5 s ago", kPlaying, 61 * kSecond, 215 * kSecond, kNow - 25'000'000, 63500,
       215000},
      {"updated 0.5 ms ago", kPlaying, 61 * kSecond, 215 * kSecond, kNow - 5'000, 61000, 215000},
      {"updated exactly 1 ms ago", kPlaying, 61 * kSecond, 215 * kSecond, kNow - kTicksPerMs, 61001,
       215000},
      {"updated 300 s ago, longer than the track", kPlaying, 61 * kSecond, 215 * kSecond,
       kNow - 300 * kSecond, 61000, 215000},
      {"updated exactly one track length ago", kPlaying, 61 * kSecond, 215 * kSecond,
       kNow - 215 * kSecond, 61000, 215000},
      {"updated 1 ms less than a track length ago", kPlaying, 0, 215 * kSecond,
       kNow - 215 * kSecond + kTicksPerMs, 214999, 215000},
      {"clamped to the duration", kPlaying, 214 * kSecond, 215 * kSecond, kNow - 2 * kSecond,
       215000, 215000},
      {"a live stream is never moved on", kPlaying, 61 * kSecond, 0, kNow - 25'000'000, 61000, 0},
      {"a live stream is never clamped", kPlaying, 500 * kSecond, 0, kNow, 500000, 0},
      {"paused is not moved on", kPaused, 61 * kSecond, 215 * kSecond, kNow - 25'000'000, 61000,
       215000},
      {"paused past the end is clamped", kPaused, 300 * kSecond, 215 * kSecond, kNow, 215000,
       215000},
      {"an update time of 0 is ignored", kPlaying, 61 * kSecond, 215 * kSecond, 0, 61000, 215000},
      {"a negative update time is ignored", kPlaying, 61 * kSecond, 215 * kSecond, -kSecond, 61000,
       215000},
      {"an update in the future adds nothing", kPlaying, 61 * kSecond, 215 * kSecond,
       kNow + 2 * kSecond, 61000, 215000},
      {"an unreadable update time adds nothing", kPlaying, 61 * kSecond, 215 * kSecond,
       std::nullopt, 61000, 215000},
      {"negative position and end time are 0", kPlaying, -5 * kSecond, -kSecond, kNow - 25'000'000,
       0, 0},
      {"ticks are truncated to whole milliseconds", kPaused, 61 * kSecond + 9999,
       215 * kSecond + 9999, kNow, 61000, 215000},
      {"a negative part millisecond is 0", kPaused, -9999, 215 * kSecond, kNow, 0, 215000},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<SimMediaSessions>();
    auto state = session_state("vlc", c.status);
    state.position = c.position;
    state.end_time = c.end_time;
    state.last_updated_time = c.last_updated.value_or(0);
    // An unreadable update time is scripted by making its read step fail, not by any stored value.
    if (!c.last_updated) state.failing.insert(MediaStep::LastUpdatedTime);
    scripted->set_current(scripted->add(state));
    // Each case gets its own source, so a track kept from an earlier case cannot be returned in
    // its place.
    WindowsMediaSource timed(scripted->request_function(), clock);
    const auto track = timed.current_track();
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ(track->playing, c.status == kPlaying);
    EXPECT_EQ(track->position_ms, c.position_ms);
    EXPECT_EQ(track->duration_ms, c.duration_ms);
  }
}

// `track` is the expected result of current_track; none means the read must give no track at all.
struct FailureCase {
  const char* name;
  std::optional<MediaStep> failing;
  MediaPlaybackStatus status = kPlaying;
  std::optional<Track> track = std::nullopt;
};

// The track of session_state("vlc", kPlaying) with its stamp at "now".
Track vlc_track(std::string key, std::uint64_t position_ms = 61000,
                std::uint64_t duration_ms = 215000) {
  // The key must start with "VLC|Title|": the search from index 4 finds the bar after the title,
  // and the next bar ends the artist, which starts at index 10. Worked: "VLC|Title||Album" gives
  // bars at 9 and 10, so the artist is empty and the album is "Album".
  const auto bar = key.find('|', key.find('|', 4) + 1);
  return Track{.player = "VLC",
               .title = "Title",
               .artist = key.substr(10, bar - 10),
               .album = key.substr(bar + 1),
               .playing = true,
               .position_ms = position_ms,
               .duration_ms = duration_ms,
               .key = std::move(key)};
}

// A failed read of media properties, playback info, status, timeline, app id or title, or a status
// other than playing or paused, gives no track. A failed artist or album read gives an empty part
// in both field and key. A failed end time gives duration 0, which also leaves the 61 s position
// unclamped, and a failed position read gives position 0.
TEST_F(SessionSourceTest, ReadFailuresEndInNoTrackOrAnEmptyValue) {
  const FailureCase cases[] = {
      {"media properties", MediaStep::MediaProperties},
      {"playback info", MediaStep::PlaybackInfo},
      {"playback status", MediaStep::PlaybackStatus},
      {"timeline", MediaStep::TimelineProperties},
      {"application id", MediaStep::AppId},
      {"title", MediaStep::Title},
      {"closed", std::nullopt, MediaPlaybackStatus::Closed},
      {"opened", std::nullopt, MediaPlaybackStatus::Opened},
      {"changing", std::nullopt, MediaPlaybackStatus::Changing},
      {"stopped", std::nullopt, MediaPlaybackStatus::Stopped},
      {"artist", MediaStep::Artist, kPlaying, vlc_track("VLC|Title||Album")},
      {"album", MediaStep::AlbumTitle, kPlaying, vlc_track("VLC|Title|Artist|")},
      {"end time", MediaStep::EndTime, kPlaying, vlc_track("VLC|Title|Artist|Album", 61000, 0)},
      {"position", MediaStep::Position, kPlaying, vlc_track("VLC|Title|Artist|Album", 0)},
      {"none", std::nullopt, kPlaying, vlc_track("VLC|Title|Artist|Album")},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<SimMediaSessions>();
    auto state = session_state("vlc", c.status);
    if (c.failing) state.failing.insert(*c.failing);
    scripted->set_current(scripted->add(state));
    WindowsMediaSource failing(scripted->request_function(), clock);
    EXPECT_EQ(failing.current_track(), c.track);
  }
}

// Called with an empty identity, so only the id is looked up; upper- and lower-case forms of an id
// give the same name.
TEST(PlayerDisplayName, KnownApplications) {
  const std::pair<const char*, const char*> cases[] = {
      {"SpotifyAB.SpotifyMusic_zpdnekdrzrea0!Spotify", "Spotify"},
      {"SPOTIFY.EXE", "Spotify"},
      {"spotify", "Spotify"},
      {"MSEdge", "Edge"},
      {"msedge-chrome-bridge", "Edge"},
      {"microsoft-edge-beta", "Edge"},
      {"Chrome", "Chrome"},
      {"firefox.instance_1_42", "Firefox"},
      {"308046B0AF4A39CB", "Firefox"},
      {"Brave", "Brave"},
      {"opera.exe", "Opera"},
      {"AppleInc.AppleMusicWin_nzyj5cx40ttqa!App", "Apple Music"},
      {"Microsoft.ZuneMusic_8wekyb3d8bbwe!Microsoft.ZuneMusic", "Media Player"},
      {"WiMPAS.TIDAL_zn5gtdkrxsvyj!TIDAL", "TIDAL"},
      {"Deezer.62021768415AF_q7m17pa7q8kj0!Deezer.Music", "Deezer"},
      {"AmazonMobileLLC.AmazonMusic_kc6t79cpj4tp0!AmazonMobileLLC.AmazonMusic", "Amazon Music"},
      {"foobar2000.exe", "foobar2000"},
      {"vlc", "VLC"},
  };
  for (const auto& [id, name] : cases)
    EXPECT_EQ(player_display_name({}, id), name) << id;
}

// The table is searched in what the application calls itself, then in its desktop entry, then
// in its id without the instance part; no match: what it calls itself, else that id.
TEST(PlayerDisplayName, FromIdentityDesktopEntryAndId) {
  struct Case {
    const char* id;
    const char* identity;
    const char* desktop_entry;
    const char* name;
  };
  // Each published player from the support table must show the name listed with it, given its
  // identity, desktop entry and bus suffix.
  for (const auto& published : testing::kPublishedPlayers) {
    EXPECT_EQ(player_display_name(
                  {.identity = published.identity, .desktop_entry = published.desktop_entry},
                  published.bus_suffix),
              published.shown)
        << published.bus_suffix;
  }
  // Worked: identity "Player" matches nothing, so desktop entry "firefox" decides. "firefoxish"
  // still maps to the same name as firefox, so a table match need not be the whole id. Cutting the
  // instance part starts at ".instance", so "radio.instances" becomes "radio", while
  // "org.gnome.Music" has no such part and is kept whole.
  const Case cases[] = {
      // The identity is searched first, then the desktop entry, then the id.
      {"vlc", "Spotify", "firefox", "Spotify"},
      {"vlc", "Player", "firefox", "Firefox"},
      {"vlc", "", "", "VLC"},
      // Without a match and without an identity: the id without its instance part.
      {"chromium.instance4242", "", "chromium", "chromium"},
      {"mpv.instance4104", "", "", "mpv"},
      {"firefoxish.instance_1_84", "", "", "Firefox"},
      {"org.gnome.Music", "", "", "org.gnome.Music"},
      {"radio.instances", "", "", "radio"},
      {"plain", "", "", "plain"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(player_display_name({.identity = c.identity, .desktop_entry = c.desktop_entry}, c.id),
              c.name)
        << c.id << " / " << c.identity << " / " << c.desktop_entry;
  }
}

// The Unix epoch lies 116,444,736,000,000,000 ticks after 1601.
TEST(NowTicks, CountsFrom1601) {
  using std::chrono::system_clock;
  EXPECT_EQ(platform::ticks_since_1601(system_clock::time_point{}), 116'444'736'000'000'000);
  // A time before the epoch gives the epoch's count, so results never fall below it.
  EXPECT_EQ(platform::ticks_since_1601(system_clock::time_point{} - std::chrono::hours(1)),
            116'444'736'000'000'000);
  // One second adds 10,000,000 ticks.
  EXPECT_EQ(platform::ticks_since_1601(system_clock::time_point{} + std::chrono::seconds(1)),
            116'444'736'010'000'000);
  // 2024-01-01 00:00 UTC.
  EXPECT_EQ(
      platform::ticks_since_1601(system_clock::time_point{} + std::chrono::seconds(1'704'067'200)),
      133'485'408'000'000'000);
  EXPECT_EQ(platform::ticks_since_1601(kNowTime), kNow);
  // The real wall clock must read later than the 2024 value checked above.
  EXPECT_GT(platform::ticks_since_1601(real_clock().wall_now()), 133'485'408'000'000'000);
}

// --- the cover --------------------------------------------------------------------------------

TEST_F(SessionSourceTest, ReadsTheCoverOfThePolledSession) {
  // The cover belongs to the session the last poll followed, even after the world's current
  // session changes.
  auto polled = add("vlc", kPlaying);
  world->set_current(polled);
  ASSERT_TRUE(source.current_track().has_value());
  // Another session becoming current after the poll does not change whose cover is read.
  auto other = add("spotify", kPlaying);
  auto other_state = other->state();
  other_state.thumbnail = std::vector<std::uint8_t>{'G', 'I', 'F'};
  other->set_state(other_state);
  world->set_current(other);
  EXPECT_EQ(source.artwork_bytes({}), polled->state().thumbnail);
}

// Nothing was polled, so artwork_bytes picks afresh; the paused current session is chosen because
// nothing plays.
TEST_F(SessionSourceTest, WithoutAPollTheCoverComesFromAFreshPick) {
  auto session = add("vlc", kPaused);
  world->set_current(session);
  EXPECT_EQ(source.artwork_bytes({}), session->state().thumbnail);
}

// `change` edits the default state before it is added; `bytes` is the expected artwork_bytes
// result.
struct CoverCase {
  const char* name;
  std::function<void(SimSessionState&)> change;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// Each failing step of the thumbnail read, a missing thumbnail and an empty one give no bytes. A
// reported size larger than the stream also gives none. A size of 2^32 + 3 yields 3 bytes, so only
// the low 32 bits of the size are used. The title is not needed to read a cover.
TEST_F(SessionSourceTest, CoverFailuresGiveNoBytes) {
  const auto failing = [](MediaStep step) {
    return [step](SimSessionState& s) { s.failing.insert(step); };
  };
  const CoverCase cases[] = {
      {"media properties", failing(MediaStep::MediaProperties), std::nullopt},
      {"thumbnail", failing(MediaStep::Thumbnail), std::nullopt},
      {"no thumbnail", [](SimSessionState& s) { s.thumbnail.reset(); }, std::nullopt},
      {"open", failing(MediaStep::OpenRead), std::nullopt},
      {"size", failing(MediaStep::Size), std::nullopt},
      {"size 0", [](SimSessionState& s) { s.thumbnail.emplace(); }, std::nullopt},
      {"reader", failing(MediaStep::CreateReader), std::nullopt},
      {"load", failing(MediaStep::Load), std::nullopt},
      {"read", failing(MediaStep::ReadBytes), std::nullopt},
      {"a size larger than the bytes", [](SimSessionState& s) { s.reported_size = 100; },
       std::nullopt},
      {"a size taken as a 32-bit count",
       [](SimSessionState& s) { s.reported_size = (std::uint64_t{1} << 32) + 3; },
       std::vector<std::uint8_t>{0x89, 'P', 'N'}},
      {"a title that cannot be read does not matter", failing(MediaStep::Title),
       std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 1, 2, 3}},
  };
  for (const CoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<SimMediaSessions>();
    auto state = session_state("vlc", kPlaying);
    c.change(state);
    scripted->set_current(scripted->add(state));
    WindowsMediaSource covers(scripted->request_function(), clock);
    EXPECT_EQ(covers.artwork_bytes({}), c.bytes);
    // Only a session that publishes no thumbnail has none to read; any failure may pass.
    EXPECT_EQ(covers.artwork_missing(), std::string_view(c.name) == "no thumbnail");
    EXPECT_FALSE(covers.artwork_pending());
  }
}

// After the polled session is removed, no cover is read and no command reaches it; the next poll
// finds no session and gives no track.
TEST_F(SessionSourceTest, AClosedSessionHasNoCoverAndTakesNoRequests) {
  auto session = add("vlc", kPlaying);
  world->set_current(session);
  ASSERT_TRUE(source.current_track().has_value());
  world->remove(session);
  EXPECT_EQ(source.artwork_bytes({}), std::nullopt);
  source.send_control(std::nullopt, MediaCommand::Next);
  EXPECT_TRUE(session->requests().empty());
  EXPECT_EQ(source.current_track(), std::nullopt);
}

// While the cover is on its way, there are no bytes but it is pending, and artwork_id reports the
// thumbnail source, so a new source marks a new cover. Once it arrives, bytes come back and
// pending clears. A failed open gives no bytes without pending, and with no thumbnail the id is
// empty and the cover missing. The track stays equal throughout because its fields do not change.
TEST_F(SessionSourceTest, ACoverOnItsWayIsNoFailedReadAndItsSourceTellsCoversApart) {
  auto state = session_state("vlc", kPlaying);
  state.thumbnail_source = "https://covers.example/1";
  state.thumbnail_on_its_way = true;
  auto session = world->add(state);
  world->set_current(session);
  const auto track = source.current_track();
  ASSERT_TRUE(track.has_value());
  EXPECT_EQ(source.artwork_id(), "https://covers.example/1");
  EXPECT_EQ(source.artwork_bytes(*track), std::nullopt);
  EXPECT_TRUE(source.artwork_pending());

  state.thumbnail_on_its_way = false;
  state.thumbnail_source = "https://covers.example/2";
  session->set_state(state);
  ASSERT_EQ(source.current_track(), track);
  EXPECT_EQ(source.artwork_id(), "https://covers.example/2");
  EXPECT_EQ(source.artwork_bytes(*track), state.thumbnail);
  EXPECT_FALSE(source.artwork_pending());

  state.failing.insert(MediaStep::OpenRead);
  session->set_state(state);
  ASSERT_EQ(source.current_track(), track);
  EXPECT_EQ(source.artwork_bytes(*track), std::nullopt);
  EXPECT_FALSE(source.artwork_pending());

  state.thumbnail.reset();
  session->set_state(state);
  ASSERT_EQ(source.current_track(), track);
  EXPECT_EQ(source.artwork_id(), "");
  EXPECT_EQ(source.artwork_bytes(*track), std::nullopt);
  EXPECT_TRUE(source.artwork_missing());
  EXPECT_FALSE(source.artwork_pending());
}

// Only an application that has closed, or reports a state other than playing or paused, means
// no track: one that does not answer in time keeps the track it had.
TEST_F(SessionSourceTest, AnApplicationThatDoesNotAnswerKeepsItsTrack) {
  auto state = session_state("vlc", kPlaying);
  state.thumbnail_source = "file:///cover";
  auto vlc = world->add(state);
  world->set_current(vlc);
  const auto track = source.current_track();
  ASSERT_TRUE(track.has_value());

  // The session stops answering while its title changes, so the polls below must return the kept
  // track, not the new title, and the cover stays pending under the old id.
  state.answers = false;
  state.title = "Changed meanwhile";
  vlc->set_state(state);
  EXPECT_EQ(source.current_track(), track);
  EXPECT_EQ(source.current_track(), track);
  EXPECT_EQ(source.artwork_id(), "file:///cover");
  EXPECT_EQ(source.artwork_bytes(*track), std::nullopt);
  EXPECT_TRUE(source.artwork_pending());

  // Another application's track is not kept for one that does not answer.
  auto other_state = session_state("spotify", kPlaying);
  // A different application that does not answer gets no track from the one kept for the first.
  other_state.answers = false;
  auto other = world->add(other_state);
  world->set_current(other);
  EXPECT_EQ(source.current_track(), std::nullopt);
  // Switching back still gives none: the kept track was dropped once another application was
  // followed.
  world->set_current(vlc);
  EXPECT_EQ(source.current_track(), std::nullopt);

  // Answering again, the session reports the title it changed to meanwhile.
  state.answers = true;
  vlc->set_state(state);
  EXPECT_EQ(source.current_track()->title, "Changed meanwhile");
  state.status = kStopped;
  vlc->set_state(state);
  EXPECT_EQ(source.current_track(), std::nullopt);

  state.status = kPlaying;
  vlc->set_state(state);
  ASSERT_TRUE(source.current_track().has_value());
  world->remove(vlc);
  EXPECT_EQ(source.current_track(), std::nullopt);
}

// --- transport ------------------------------------------------------------------------------

TEST_F(SessionSourceTest, SendsEachCommandToThePolledSession) {
  auto polled = add("vlc", kPlaying);
  world->set_current(polled);
  ASSERT_TRUE(source.current_track().has_value());
  auto later = add("spotify", kPlaying);
  world->set_current(later);

  source.send_control(std::nullopt, MediaCommand::PlayPause);
  source.send_control(std::nullopt, MediaCommand::Next);
  source.send_control(std::nullopt, MediaCommand::Previous);
  source.send_control(std::nullopt, static_cast<MediaCommand>(7));
  EXPECT_EQ(polled->requests(),
            (std::vector{TransportRequest::TogglePlayPause, TransportRequest::SkipNext,
                         TransportRequest::SkipPrevious, TransportRequest::SkipPrevious}));
  EXPECT_TRUE(later->requests().empty());
}

// artwork_bytes picked the first session without keeping it, so the command goes to a new pick of
// the now current second session.
TEST_F(SessionSourceTest, WithoutAPollACommandGoesToAFreshPickThatIsNotKept) {
  auto first = add("vlc", kPlaying);
  world->set_current(first);
  EXPECT_TRUE(source.artwork_bytes({}).has_value());
  auto second = add("spotify", kPlaying);
  world->set_current(second);
  source.send_control(std::nullopt, MediaCommand::Next);
  EXPECT_TRUE(first->requests().empty());
  EXPECT_EQ(second->requests(), std::vector{TransportRequest::SkipNext});
}

// With no session at all, send_control returns without effect.
TEST_F(SessionSourceTest, RefusedOrFailedRequestsAndNoSessionChangeNothing) {
  source.send_control(std::nullopt, MediaCommand::PlayPause);  // no session at all

  auto state = session_state("vlc", kPlaying);
  state.accepts_transport = false;
  state.failing.insert(MediaStep::SkipNext);
  auto session = world->add(state);
  world->set_current(session);
  ASSERT_TRUE(source.current_track().has_value());
  source.send_control(std::nullopt, MediaCommand::Next);
  source.send_control(std::nullopt, MediaCommand::PlayPause);
  // Only the toggle is recorded: the skip whose step fails leaves no request.
  EXPECT_EQ(session->requests(), std::vector{TransportRequest::TogglePlayPause});
  // Sending a command does not change what the source reports: the track still plays.
  EXPECT_EQ(source.current_track()->playing, true);
}

// The factory returns a maker that builds a source over the given request function; one poll makes
// exactly one manager request.
TEST(SessionSourceFactory, MakesASourceOverTheGivenBackend) {
  auto world = std::make_shared<SimMediaSessions>();
  auto state = session_state("vlc", kPaused);
  world->set_current(world->add(state));
  const auto source = session_source_factory(world->request_function())();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->current_track()->player, "VLC");
  EXPECT_EQ(world->request_count(), 1);
}

// What the watcher hands the source for its waits reaches the manager, also one requested after
// it was handed, and the wake the source gave back wakes that manager.
TEST(SessionSourceGiveWay, ReachesAManagerRequestedLater) {
  // The stub manager has no sessions; give_way_when stores the predicate it gets and returns a
  // wake that counts its calls.
  struct Manager final : platform::MediaSessionManager {
    Result<std::shared_ptr<platform::MediaSession>> current_session() override {
      return std::shared_ptr<platform::MediaSession>();
    }
    Result<platform::MediaSessionList> sessions() override { return platform::MediaSessionList(); }
    std::function<void()> give_way_when(std::function<bool()> given) override {
      wanted = std::move(given);
      return [this] { ++wakes; };
    }
    std::function<bool()> wanted;
    int wakes = 0;
  };
  const auto manager = std::make_shared<Manager>();
  // No clock is passed here, and no track is expected, so the time source never matters.
  WindowsMediaSource source(
      [manager]() -> Result<std::shared_ptr<platform::MediaSessionManager>> { return manager; });
  bool want = false;
  // Handed over before any manager exists; the source must keep the predicate and pass it on
  // later.
  const auto wake = source.give_way_when([&want] { return want; });
  wake();  // no manager yet: nothing to wake
  // This poll requests the manager, and the source hands it the predicate given earlier.
  EXPECT_EQ(source.current_track(), std::nullopt);
  ASSERT_TRUE(manager->wanted);
  EXPECT_FALSE(manager->wanted());
  // The predicate reads `want` by reference, so the manager sees the change at once.
  want = true;
  EXPECT_TRUE(manager->wanted());
  // Now that a manager exists, the wake returned earlier reaches it.
  wake();
  EXPECT_EQ(manager->wakes, 1);
  (void)source.give_way_when(nullptr);
  EXPECT_FALSE(manager->wanted);
}

}  // namespace
}  // namespace orvelle
