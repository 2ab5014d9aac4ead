// The MPRIS backend on a private session bus, against scriptable test players.
#include "platform/linux/mpris/mpris_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "media/session_source.h"
#include "platform/linux/gdbus_handles.h"
#include "support/media_sessions_contract.h"
#include "support/scoped_env.h"
#include "support/test_files.h"
#include "support/test_player.h"

namespace orvelle::testing {
namespace {

namespace fs = std::filesystem;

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
    return platform::mpris::request_session_manager();
  }
  void add(const ContractPlayer& player) override {
    auto& added = players_[player.app_id];
    added = std::make_unique<TestPlayer>(player.app_id);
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
  // A status change makes a player the current one.
  void set_status(const std::string& app_id, MediaPlaybackStatus status) override {
    statuses_[app_id] = status;
    players_.at(app_id)->set_status(status_name(status));
  }
  void make_current(const std::string& app_id) override {
    set_status(app_id, statuses_.at(app_id));
  }
  void remove(const std::string& app_id) override {
    players_.at(app_id)->leave();
    players_.erase(app_id);
  }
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
  auto manager = platform::mpris::request_session_manager();
  EXPECT_TRUE(manager.has_value()) << manager.error().message;
  return manager ? *manager : nullptr;
}

std::string current_id(platform::MediaSessionManager& manager) {
  const auto current = manager.current_session();
  if (!current || !*current) return "";
  return (*current)->app_id().value_or("?");
}

TEST(MprisSessions, CurrentIsTheLatestStatusChangeElseTheFirstListed) {
  TestPlayer zed("zed");
  TestPlayer amp("amp");
  zed.set_status("Playing");
  amp.set_status("Paused");
  // Changes from before the manager existed are not known: the first listed is current.
  auto manager = request_manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(listed_app_ids(*manager), (std::vector<std::string>{"amp", "zed"}));
  EXPECT_EQ(current_id(*manager), "amp");

  zed.set_status("Paused");
  EXPECT_EQ(current_id(*manager), "zed");
  // Other properties changing do not count.
  amp.set_track({.title = "Other"});
  EXPECT_EQ(current_id(*manager), "zed");
  amp.unset("PlaybackStatus");
  EXPECT_EQ(current_id(*manager), "amp");

  TestPlayer late("late");
  EXPECT_EQ(current_id(*manager), "amp");
  late.set_status("Playing");
  EXPECT_EQ(current_id(*manager), "late");
  late.leave();
  EXPECT_EQ(current_id(*manager), "amp");
  amp.kill();
  EXPECT_EQ(current_id(*manager), "zed");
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

TEST_F(OnePlayerTest, ThePositionIsAskedForAtEveryReadAndStampedThen) {
  for (const std::int64_t position_us : {1'000, 61'000'000, 5}) {
    player.set_position_us(position_us);  // not signalled, as players do
    const auto before = now_ticks();
    const auto timeline = session->timeline_properties();
    const auto after = now_ticks();
    ASSERT_TRUE(timeline.has_value());
    EXPECT_EQ(timeline->position, position_us * 10);
    EXPECT_EQ(timeline->end_time, 2'150'000'000);
    ASSERT_TRUE(timeline->last_updated_time.has_value());
    EXPECT_GE(*timeline->last_updated_time, before);
    EXPECT_LE(*timeline->last_updated_time, after);
  }
}

TEST_F(OnePlayerTest, AHungPlayerCostsNoMoreThanTheCallTimeout) {
  WindowsMediaSource source(
      [this]() -> Result<std::shared_ptr<platform::MediaSessionManager>> { return manager; });

  player.freeze();
  // Each call gives up after the time-out instead of waiting for the player.
  EXPECT_FALSE(session->media_properties().has_value());
  EXPECT_FALSE(session->playback_info().has_value());
  EXPECT_FALSE(session->try_skip_next().has_value());
  EXPECT_EQ(source.current_track(), std::nullopt);
  EXPECT_EQ(current_id(*manager), "vlc");
  player.thaw();
  EXPECT_TRUE(session->media_properties().has_value());
}

TEST(MprisSessions, RequestingFailsWithoutABus) {
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvelle-test-bus");
  EXPECT_FALSE(platform::mpris::request_session_manager().has_value());
}

// --- what players publish, read through the session source -----------------------------------

// Public: the table's entries script the player through it.
class BadInputTest : public ::testing::Test {
 public:
  void SetUp() override {
    write_file(dir.path() / "cover", "\x89PNG cover");
    source.emplace(platform::mpris::request_session_manager);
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
         t.title = huge;
         t.key = "bad|" + huge + "|Band|Record";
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
       kUnchanged, false},
      {"empty cover address", metadata("mpris:artUrl", [] { return g_variant_new_string(""); }),
       kUnchanged, false},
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
  }
}

TEST_F(BadInputTest, APlayerThatVanishesBetweenCallsLeavesNoTrackAndNoCover) {
  publish_baseline();
  ASSERT_TRUE(source->current_track().has_value());
  player.kill();
  EXPECT_EQ(source->artwork_bytes({}), std::nullopt);
  source->send_control(std::nullopt, MediaCommand::Next);
  EXPECT_EQ(source->current_track(), std::nullopt);
}

}  // namespace
}  // namespace orvelle::testing
