// The behaviour every media-sessions backend shares, as one typed test body. A test program
// instantiates it with its backend's driver:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Sim, MediaSessionsContract, ::testing::Types<SimDriver>);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/media_sessions.h"

namespace orvelle::testing {

using platform::MediaPlaybackStatus;

// One player as a driver publishes it; player() fills every field, so a test changes only what it
// checks.
struct ContractPlayer {
  std::string app_id;
  std::string identity;                                      // empty: none published
  std::string desktop_entry;                                 // empty: none published
  MediaPlaybackStatus status = MediaPlaybackStatus::Paused;  // Playing, Paused or Stopped
  std::string title;
  std::string artist;
  std::string album;
  std::int64_t length = 0;          // ticks, whole microseconds
  std::int64_t position = 0;        // ticks, whole microseconds
  std::vector<std::uint8_t> cover;  // empty: none
};

// What the contract needs of a backend: players that appear, change and close, and what they
// were asked to do.
class MediaSessionsDriver {
 public:
  virtual ~MediaSessionsDriver() = default;
  // Each call yields a manager; the fixture remembers every one so that add can wait until all of
  // them list a new player.
  virtual Result<std::shared_ptr<platform::MediaSessionManager>> request() = 0;
  virtual void add(const ContractPlayer& player) = 0;
  // The contract reads the new status from a session taken right after this returns, without
  // waiting.
  virtual void set_status(const std::string& app_id, MediaPlaybackStatus status) = 0;
  // Makes the player the one the system considers current.
  virtual void make_current(const std::string& app_id) = 0;
  // The application closes.
  virtual void remove(const std::string& app_id) = 0;
  // The application stops answering anything, until thawed.
  virtual void freeze(const std::string& app_id) = 0;
  // A thawed player answers again once it has changed something; the contract calls set_status
  // right after thaw.
  virtual void thaw(const std::string& app_id) = 0;
  // "PlayPause", "Next", "Previous", in the order received.
  virtual std::vector<std::string> requests(const std::string& app_id) = 0;
};

// Ids of the sessions in the manager's list, in its order; a session without an app id shows as
// "?", and a failed list is recorded as a test failure and gives no ids.
inline std::vector<std::string> listed_app_ids(platform::MediaSessionManager& manager) {
  std::vector<std::string> ids;
  const auto list = manager.sessions();
  EXPECT_TRUE(list.has_value());
  if (!list) return ids;
  // The list's size is never asked: the first index where at() fails or gives a null session ends
  // it.
  for (std::uint32_t i = 0;; ++i) {
    const auto session = list->at(i);
    if (!session || !*session) break;
    ids.push_back((*session)->app_id().value_or("?"));
  }
  return ids;
}

// The session with this app id from a fresh list, or null when the list fails or holds none;
// unlike listed_app_ids it records no failure.
inline std::shared_ptr<platform::MediaSession> listed_session(
    platform::MediaSessionManager& manager, const std::string& app_id) {
  const auto list = manager.sessions();
  if (!list) return nullptr;
  for (std::uint32_t i = 0;; ++i) {
    const auto session = list->at(i);
    if (!session || !*session) return nullptr;
    if ((*session)->app_id() == app_id) return *session;
  }
}

// The bytes behind a thumbnail, read the way the session source reads them.
inline Result<std::vector<std::uint8_t>> thumbnail_bytes(platform::MediaThumbnail& thumbnail) {
  auto stream = thumbnail.open_read();
  if (!stream) return std::unexpected(stream.error());
  auto size = (*stream)->size();
  if (!size) return std::unexpected(size.error());
  auto reader = (*stream)->create_reader();
  if (!reader) return std::unexpected(reader.error());
  // Loads the whole stream in one go, sized by the stream's own size.
  auto loaded = (*reader)->load(static_cast<std::uint32_t>(*size));
  if (!loaded) return std::unexpected(loaded.error());
  // A short load is recorded as a failure, but the read below still asks for the full size.
  EXPECT_EQ(*loaded, *size);
  std::vector<std::uint8_t> bytes(*size);
  if (auto read = (*reader)->read_bytes(bytes); !read) return std::unexpected(read.error());
  return bytes;
}

// Driver is held by value, so googletest's fresh fixture per test gives each test a new driver;
// the tests call on it the methods MediaSessionsDriver declares.
template <class Driver>
class MediaSessionsContract : public ::testing::Test {
 protected:
  std::shared_ptr<platform::MediaSessionManager> request() {
    auto manager = driver.request();
    // The streamed message is evaluated only when the expectation fails, that is, when request
    // gave an error.
    EXPECT_TRUE(manager.has_value()) << manager.error().message;
    // Kept weakly, so add skips managers the test has already dropped.
    if (manager && *manager) requested_.push_back(*manager);
    return manager ? *manager : nullptr;
  }

  // Adds the player, then waits until every manager requested so far lists it: a manager that
  // knows no player may see one that appeared only at a later call.
  void add(const ContractPlayer& player) {
    driver.add(player);
    for (const auto& requested : requested_) {
      const auto manager = requested.lock();
      if (!manager) continue;
      // Each manager still alive gets its own 30-second deadline, polled every 5 ms; ASSERT_LT
      // returns only from add, so the test goes on, already failed.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      const auto listed = [&] {
        const auto ids = listed_app_ids(*manager);
        return std::ranges::find(ids, player.app_id) != ids.end();
      };
      while (!listed()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << player.app_id << " never listed";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  static ContractPlayer player(std::string app_id) {
    // Length 2'150'000'000 microseconds is 2150 s, that is 35 min 50 s; position 610'000'000 is
    // 610 s, 10 min 10 s in.
    return ContractPlayer{
        .app_id = std::move(app_id),
        .identity = "",
        .desktop_entry = "",
        .status = MediaPlaybackStatus::Paused,
        .title = "Song",
        .artist = "Band",
        .album = "Record",
        .length = 2'150'000'000,
        .position = 610'000'000,
        .cover = {0x89, 'P', 'N', 'G', 0, 1, 2, 3, 0xff},
    };
  }

  Driver driver;

 private:
  std::vector<std::weak_ptr<platform::MediaSessionManager>> requested_;
};

TYPED_TEST_SUITE_P(MediaSessionsContract);

TYPED_TEST_P(MediaSessionsContract, NothingWithoutPlayers) {
  auto manager = this->request();
  ASSERT_NE(manager, nullptr);
  // value_or(nullptr) treats a failed call the same as no current session.
  EXPECT_EQ(manager->current_session().value_or(nullptr), nullptr);
  EXPECT_EQ(listed_app_ids(*manager), std::vector<std::string>{});
}

TYPED_TEST_P(MediaSessionsContract, ListsPlayersInTheOrderTheyAppeared) {
  // beta appears before any manager exists, so this add waits on none; the expected order then
  // puts it first, not alphabetically.
  this->add(this->player("beta"));
  auto manager = this->request();
  ASSERT_NE(manager, nullptr);
  this->add(this->player("alpha"));
  this->add(this->player("gamma"));
  EXPECT_EQ(listed_app_ids(*manager), (std::vector<std::string>{"beta", "alpha", "gamma"}));
}

TYPED_TEST_P(MediaSessionsContract, ReadsWhatAPlayerPublishes) {
  auto manager = this->request();
  ASSERT_NE(manager, nullptr);
  const ContractPlayer published = this->player("vlc");
  this->add(published);
  const auto session = listed_session(*manager, "vlc");
  ASSERT_NE(session, nullptr);

  const auto props = session->media_properties();
  ASSERT_TRUE(props.has_value()) << props.error().message;
  EXPECT_EQ(props->title, "Song");
  EXPECT_EQ(props->artist, "Band");
  EXPECT_EQ(props->album_title, "Record");
  ASSERT_TRUE(props->thumbnail.has_value());
  ASSERT_NE(*props->thumbnail, nullptr);
  // The cover must come back byte for byte through the stream, size and reader calls.
  EXPECT_EQ(thumbnail_bytes(**props->thumbnail), published.cover);

  const auto info = session->playback_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->status, MediaPlaybackStatus::Paused);

  const auto timeline = session->timeline_properties();
  ASSERT_TRUE(timeline.has_value());
  EXPECT_EQ(timeline->end_time, published.length);
  EXPECT_EQ(timeline->position, published.position);
  ASSERT_TRUE(timeline->last_updated_time.has_value());
  // The update stamp must be present and greater than kTicksFrom1601To1970, not merely set.
  EXPECT_GT(*timeline->last_updated_time, platform::kTicksFrom1601To1970);
}

TYPED_TEST_P(MediaSessionsContract, ReportsEachStatus) {
  auto manager = this->request();
  ASSERT_NE(manager, nullptr);
  this->add(this->player("vlc"));
  // Each status differs from the one before, starting from the player's Paused, so every step is a
  // real change.
  for (const auto status :
       {MediaPlaybackStatus::Playing, MediaPlaybackStatus::Stopped, MediaPlaybackStatus::Paused}) {
    this->driver.set_status("vlc", status);
    // A fresh session each round, since a session keeps what it read first.
    const auto session = listed_session(*manager, "vlc");
    ASSERT_NE(session, nullptr);
    const auto info = session->playback_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->status, status);
  }
}

// One session, one read: what changes after it shows in the sessions handed out later.
TYPED_TEST_P(MediaSessionsContract, ASessionAnswersFromOneRead) {
  auto manager = this->request();
  ASSERT_NE(manager, nullptr);
  this->add(this->player("vlc"));
  const auto session = listed_session(*manager, "vlc");
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(session->playback_info()->status, MediaPlaybackStatus::Paused);
  this->driver.set_status("vlc", MediaPlaybackStatus::Playing);
  // The session taken before the change still answers Paused, and its title, from its one read.
  EXPECT_EQ(session->playback_info()->status, MediaPlaybackStatus::Paused);
  EXPECT_EQ(session->media_properties()->title, "Song");
  const auto later = listed_session(*manager, "vlc");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->playback_info()->status, MediaPlaybackStatus::Playing);
}

TYPED_TEST_P(MediaSessionsContract, ReadsHowAnApplicationPresentsItself) {
  auto manager = this->request();
  ASSERT_NE(manager, nullptr);
  // A dotted app id still carries the identity and desktop entry published for it.
  ContractPlayer named = this->player("chromium.instance4242");
  named.identity = "Chromium";
  named.desktop_entry = "chromium";
  this->add(named);
  this->add(this->player("plain"));
  const auto session = listed_session(*manager, "chromium.instance4242");
  ASSERT_NE(session, nullptr);
  const auto info = session->app_info();
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->identity, "Chromium");
  EXPECT_EQ(info->desktop_entry, "chromium");
  const auto plain = listed_session(*manager, "plain");
  ASSERT_NE(plain, nullptr);
  const auto nothing = plain->app_info();
  ASSERT_TRUE(nothing.has_value());
  // A player publishing neither gives empty strings, not an error.
  EXPECT_EQ(nothing->identity, "");
  EXPECT_EQ(nothing->desktop_entry, "");
}

// A frozen application is still there: its session says that it did not answer, which a closed
// one does not. Once it is back and changes something, it answers again.
TYPED_TEST_P(MediaSessionsContract, AnApplicationThatDoesNotAnswerSaysSo) {
  auto manager = this->request();
  ASSERT_NE(manager, nullptr);
  ContractPlayer playing = this->player("frozen");
  // Playing, so that set_status(Paused) after thaw is a real change.
  playing.status = MediaPlaybackStatus::Playing;
  this->add(playing);
  this->add(this->player("closing"));
  this->driver.freeze("frozen");
  const auto frozen = listed_session(*manager, "frozen");
  ASSERT_NE(frozen, nullptr);
  EXPECT_FALSE(frozen->playback_info().has_value());
  // The failed read and did_not_answer together tell a frozen player from a closed one.
  EXPECT_TRUE(frozen->did_not_answer());
  this->driver.thaw("frozen");
  this->driver.set_status("frozen", MediaPlaybackStatus::Paused);
  // A fresh session is taken after the change rather than reusing the one read while frozen.
  const auto thawed = listed_session(*manager, "frozen");
  ASSERT_NE(thawed, nullptr);
  const auto info = thawed->playback_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->status, MediaPlaybackStatus::Paused);
  EXPECT_FALSE(thawed->did_not_answer());

  // Taken before the removal, so it is a session handed out while the player still existed.
  const auto closing = listed_session(*manager, "closing");
  ASSERT_NE(closing, nullptr);
  this->driver.remove("closing");
  EXPECT_EQ(listed_app_ids(*manager), std::vector<std::string>{"frozen"});
  EXPECT_FALSE(closing->playback_info().has_value());
  // A closed player fails its reads yet does not count as not answering.
  EXPECT_FALSE(closing->did_not_answer());
}

TYPED_TEST_P(MediaSessionsContract, APlayerWithoutCoverHasNoThumbnail) {
  auto manager = this->request();
  ASSERT_NE(manager, nullptr);
  ContractPlayer plain = this->player("vlc");
  plain.cover.clear();
  this->add(plain);
  const auto session = listed_session(*manager, "vlc");
  ASSERT_NE(session, nullptr);
  const auto props = session->media_properties();
  ASSERT_TRUE(props.has_value());
  ASSERT_TRUE(props->thumbnail.has_value());
  // No cover means the thumbnail field has a value and that value is null.
  EXPECT_EQ(*props->thumbnail, nullptr);
}

TYPED_TEST_P(MediaSessionsContract, FollowsTheCurrentSession) {
  auto manager = this->request();
  ASSERT_NE(manager, nullptr);
  this->add(this->player("first"));
  this->add(this->player("second"));
  const auto current_id = [&]() -> std::string {
    const auto current = manager->current_session();
    // Gives "" both for no current session and for a failed call.
    if (!current || !*current) return "";
    return (*current)->app_id().value_or("?");
  };
  this->driver.make_current("second");
  EXPECT_EQ(current_id(), "second");
  this->driver.make_current("first");
  EXPECT_EQ(current_id(), "first");
  this->driver.remove("first");
  // After the current player closes, only first is ruled out: second or no current session both
  // pass.
  EXPECT_NE(current_id(), "first");
}

TYPED_TEST_P(MediaSessionsContract, ForwardsTransportRequests) {
  auto manager = this->request();
  ASSERT_NE(manager, nullptr);
  this->add(this->player("vlc"));
  const auto session = listed_session(*manager, "vlc");
  ASSERT_NE(session, nullptr);
  // Compared with true, so both an error and false fail.
  EXPECT_EQ(session->try_toggle_play_pause(), true);
  EXPECT_EQ(session->try_skip_next(), true);
  EXPECT_EQ(session->try_skip_previous(), true);
  // The driver must have received all three, in the order sent.
  EXPECT_EQ(this->driver.requests("vlc"),
            (std::vector<std::string>{"PlayPause", "Next", "Previous"}));
}

TYPED_TEST_P(MediaSessionsContract, AClosedSessionFailsAndLeavesTheList) {
  auto manager = this->request();
  ASSERT_NE(manager, nullptr);
  this->add(this->player("gone"));
  this->add(this->player("stays"));
  const auto session = listed_session(*manager, "gone");
  ASSERT_NE(session, nullptr);
  this->driver.remove("gone");
  // Asked right after the removal, before any listing, the request must already fail.
  EXPECT_FALSE(session->try_skip_next().has_value());
  // Once the manager has heard of it, a session handed out before asks the application.
  EXPECT_EQ(listed_app_ids(*manager), std::vector<std::string>{"stays"});
  // Reads of the stale session fail too, each checked on its own.
  EXPECT_FALSE(session->media_properties().has_value());
  EXPECT_FALSE(session->playback_info().has_value());
  EXPECT_FALSE(session->timeline_properties().has_value());
}

// Every TYPED_TEST_P above is named here; googletest reports a defined test left out as an error.
REGISTER_TYPED_TEST_SUITE_P(MediaSessionsContract, NothingWithoutPlayers,
                            ListsPlayersInTheOrderTheyAppeared, ReadsWhatAPlayerPublishes,
                            ReportsEachStatus, ASessionAnswersFromOneRead,
                            ReadsHowAnApplicationPresentsItself,
                            AnApplicationThatDoesNotAnswerSaysSo, APlayerWithoutCoverHasNoThumbnail,
                            FollowsTheCurrentSession, ForwardsTransportRequests,
                            AClosedSessionFailsAndLeavesTheList);

}  // namespace orvelle::testing
