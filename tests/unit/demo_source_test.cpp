/*
 * Tests load_demo_source. It builds a playlist from the PNG files in the folder named by
 * ORVELLE_DEMO_COVERS, or from bundled covers when that is unset, and picks the start track from
 * ORVELLE_DEMO_TRACK. The playing position is driven by the clock passed in. The fixture points
 * the covers variable at a temporary folder, writes covers there and moves a ManualClock by hand.
 * Covers must be written before load, because the list is fixed then. current_track advances the
 * position and the playlist when polled, send_control applies PlayPause, Next and Previous, and
 * artwork_bytes reads a cover file on each call.
 */
#include "media/demo_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/manual_clock.h"
#include "support/scoped_env.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The demo source over a temporary covers folder, on a clock the test moves by hand.
class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from an empty covers folder and with no start track set.
    env_.set("ORVELLE_DEMO_COVERS", covers_.path().string());
    env_.unset("ORVELLE_DEMO_TRACK");
  }

  void add_cover(const std::string& name, const std::string& bytes = "cover") {
    testing::write_file(covers_.path() / name, bytes);
  }
  void add_covers(int count) {
    for (int i = 1; i <= count; ++i)
      add_cover("0" + std::to_string(i) + " - Song " + std::to_string(i) + " - Band.png");
  }
  DemoSource load() { return load_demo_source(clock_); }
  void advance(Clock::duration by) { clock_.advance(by); }

  // Every track of the playlist, by stepping through it with Next from the current one.
  static std::vector<Track> tracks_from_here(DemoSource& source, std::size_t count) {
    std::vector<Track> tracks;
    for (std::size_t i = 0; i < count; ++i) {
      tracks.push_back(source.current_track().value());
      // Next moves on one entry and wraps from the last to the first, so count + 1 steps end back
      // at the start.
      source.send_control(std::nullopt, MediaCommand::Next);
    }
    return tracks;
  }

  testing::TempDir covers_;
  testing::ScopedEnv env_;
  testing::ManualClock clock_;
};

TEST_F(Demo, PngNamesInByteOrderGiveTitleArtistAndLength) {
  for (const char* name : {"01 - Blue Hour - Night Band.png", "02 - Night Drive.png", "cover.PNG",
                           ".png", "notes.txt", "1 - A - B - C.png", "b.png", "B.png", "a.png",
                           "x.tar.png", "\xff\xfe - Bad - Name.png", "trailing."}) {
    add_cover(name);
  }
  // A folder whose name ends in .png still gives a track, but files in a subfolder never do.
  fs::create_directory(covers_.path() / "folder.png");
  fs::create_directory(covers_.path() / "sub");
  add_cover("sub/inside.png");

  struct Expected {
    const char* title;
    const char* artist;
    std::uint64_t duration_ms;
  };
  // Entries follow the byte order of the names, and entry i lasts 180 s + 23 s × i, for example 2
  // → 226000 ms. A stem with at least two " - " splits into a dropped number, a title and the rest
  // as artist. Any other stem is the whole title, with the default artist.
  const Expected expected[] = {
      {"Blue Hour", "Night Band", 180000},
      {"02 - Night Drive", "Orvelle", 203000},
      {"A", "B - C", 226000},
      {"B", "Orvelle", 249000},
      {"a", "Orvelle", 272000},
      {"b", "Orvelle", 295000},
      {"folder", "Orvelle", 318000},
      {"x.tar", "Orvelle", 341000},
      {"", "Orvelle", 364000},
  };
  auto source = load();
  const auto tracks = tracks_from_here(source, std::size(expected) + 1);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tracks[i].title, expected[i].title);
    EXPECT_EQ(tracks[i].artist, expected[i].artist);
    EXPECT_EQ(tracks[i].duration_ms, expected[i].duration_ms);
    EXPECT_EQ(tracks[i].key, "demo|" + std::to_string(i));
    EXPECT_EQ(tracks[i].player, "");
    EXPECT_EQ(tracks[i].album, "");
  }
  // After the last comes the first again.
  EXPECT_EQ(tracks.back().key, "demo|0");
}

TEST_F(Demo, StartTrackFromTheEnvironment) {
  add_covers(3);
  struct Case {
    std::optional<const char*> value;
    const char* key;
  };
  // The value is a 1-based decimal that allows a '+' and leading zeros and is capped at the last
  // entry. Zero, any other characters, or a value above the largest 64-bit number give the first
  // entry.
  const Case cases[] = {
      {std::nullopt, "demo|0"},
      {"0", "demo|0"},
      {"-1", "demo|0"},
      {" 2", "demo|0"},
      {"2 ", "demo|0"},
      {"abc", "demo|0"},
      {"", "demo|0"},
      {"+", "demo|0"},
      {"\xff", "demo|0"},
      {"1", "demo|0"},
      {"2", "demo|1"},
      {"+2", "demo|1"},
      {"3", "demo|2"},
      {"99", "demo|2"},
      {"0002", "demo|1"},
      {"18446744073709551615", "demo|2"},
      {"18446744073709551616", "demo|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    if (c.value) {
      env_.set("ORVELLE_DEMO_TRACK", *c.value);
    } else {
      env_.unset("ORVELLE_DEMO_TRACK");
    }
    EXPECT_EQ(load().current_track().value().key, c.key);
  }
}

TEST_F(Demo, StartsOneMinuteFourInAndMovesOnAtTheEnd) {
  add_covers(3);
  auto source = load();
  auto first = source.current_track().value();
  // A new source starts 64 s into the first track and playing.
  EXPECT_EQ(first.position_ms, 64000u);
  EXPECT_TRUE(first.playing);
  EXPECT_EQ(first.duration_ms, 180000u);

  // Elapsed time is truncated to whole milliseconds.
  advance(115999ms + 999us);
  // 64000 + 115999 ms = 179999 ms, just short of the first track's 180000 ms.
  EXPECT_EQ(source.current_track().value().position_ms, 179999u);
  EXPECT_EQ(source.current_track().value().key, "demo|0");

  advance(1us);  // 116 s since the start
  auto second = source.current_track().value();
  EXPECT_EQ(second.key, "demo|1");
  // Reaching the full length moves to the next track at position 0, still playing.
  EXPECT_EQ(second.position_ms, 0u);
  EXPECT_EQ(second.duration_ms, 203000u);
  EXPECT_TRUE(second.playing);

  // However far past the end, one track per poll.
  advance(1000s);
  // At most one track is skipped per poll, and the new track starts at 0 however much time has
  // passed.
  EXPECT_EQ(source.current_track().value().key, "demo|2");
  EXPECT_EQ(source.current_track().value().position_ms, 0u);
}

TEST_F(Demo, AClockThatWentBackCountsNoTime) {
  add_covers(1);
  auto source = load();
  // A negative elapsed time counts as none, so the position stays at the 64 s start.
  advance(-10s);
  EXPECT_EQ(source.current_track().value().position_ms, 64000u);
}

TEST_F(Demo, PlayPauseFreezesThePositionAndGoesOnFromIt) {
  add_covers(2);
  auto source = load();
  // 64 s + 26 s puts the position at 90000 ms when paused. The 60 s spent paused adds nothing, and
  // 10 s playing afterwards gives 100000 ms.
  advance(26s);  // at 1:30
  source.send_control(std::nullopt, MediaCommand::PlayPause);
  advance(60s);
  auto paused = source.current_track().value();
  EXPECT_EQ(paused.position_ms, 90000u);
  EXPECT_FALSE(paused.playing);

  source.send_control(std::nullopt, MediaCommand::PlayPause);
  advance(10s);
  auto playing = source.current_track().value();
  EXPECT_EQ(playing.position_ms, 100000u);
  EXPECT_TRUE(playing.playing);
}

TEST_F(Demo, APauseAfterTheEndMovesOnPausedAtTheNextPoll) {
  add_covers(2);
  auto source = load();
  // Position 184000 ms is past the end but is only acted on at the next poll. The pause set before
  // that poll carries over to the next track, which stays at 0.
  advance(120s);  // past the first track's 3:00, not yet polled
  source.send_control(std::nullopt, MediaCommand::PlayPause);
  advance(30s);
  auto next = source.current_track().value();
  EXPECT_EQ(next.key, "demo|1");
  EXPECT_EQ(next.position_ms, 0u);
  EXPECT_FALSE(next.playing);
  advance(30s);
  EXPECT_EQ(source.current_track().value().position_ms, 0u);
}

TEST_F(Demo, NextAndPreviousWrapAroundAndKeepThePlayingFlag) {
  add_covers(3);
  env_.set("ORVELLE_DEMO_TRACK", "3");
  auto source = load();
  // Start at the third entry and pause it. Next wraps to the first entry, resets the position to 0
  // and keeps the paused flag.
  source.send_control(std::nullopt, MediaCommand::PlayPause);
  advance(5s);
  source.send_control(std::nullopt, MediaCommand::Next);  // from the last
  advance(5s);
  auto first = source.current_track().value();
  EXPECT_EQ(first.key, "demo|0");
  EXPECT_EQ(first.position_ms, 0u);
  EXPECT_FALSE(first.playing);

  source.send_control(std::nullopt, MediaCommand::Previous);  // from the first
  EXPECT_EQ(source.current_track().value().key, "demo|2");
  source.send_control(std::nullopt, MediaCommand::Previous);
  EXPECT_EQ(source.current_track().value().key, "demo|1");
  // Any value but play/pause and next counts as previous.
  source.send_control(std::nullopt, static_cast<MediaCommand>(7));
  EXPECT_EQ(source.current_track().value().key, "demo|0");

  // The end of the last track leads to the first.
  source.send_control(std::nullopt, MediaCommand::Previous);
  // Previous from the first entry goes to the third, PlayPause resumes it from 0, and its 226 s
  // length ends it, wrapping to the first.
  source.send_control(std::nullopt, MediaCommand::PlayPause);
  advance(226s);
  EXPECT_EQ(source.current_track().value().key, "demo|0");
}

TEST_F(Demo, CoversAreReadAfreshAndMissingOnesGiveNone) {
  add_cover("01 - Song - Band.png", "first bytes");
  add_cover("02 - Folder.png");
  auto source = load();
  auto track = source.current_track().value();
  // std::end of the literal counts its trailing '\0', so 1 is taken off to compare only the text.
  EXPECT_EQ(source.artwork_bytes(track),
            std::vector<std::uint8_t>(std::begin("first bytes"), std::end("first bytes") - 1));
  // The file is re-read on each call: emptied, it gives empty bytes; removed, it gives no value.
  add_cover("01 - Song - Band.png", "");
  EXPECT_EQ(source.artwork_bytes(track), std::vector<std::uint8_t>{});
  fs::remove(covers_.path() / "01 - Song - Band.png");
  EXPECT_EQ(source.artwork_bytes(track), std::nullopt);
  // The track itself is still there.
  EXPECT_EQ(source.current_track().value().title, "Song");

  // A folder that looks like a cover cannot be read.
  fs::remove(covers_.path() / "02 - Folder.png");
  fs::create_directory(covers_.path() / "02 - Folder.png");
  source.send_control(std::nullopt, MediaCommand::Next);
  EXPECT_EQ(source.artwork_bytes(source.current_track().value()), std::nullopt);
}

TEST_F(Demo, WithoutCoversItSaysSoOnceAndNeverPlays) {
  // An empty folder and a missing folder both log one line at load and give a source with no
  // track. No command can change that.
  for (const fs::path& folder : {covers_.path(), covers_.path() / "missing"}) {
    SCOPED_TRACE(folder);
    env_.set("ORVELLE_DEMO_COVERS", folder.string());
    ::testing::internal::CaptureStderr();
    auto source = load();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[demo] no covers found in " + folder.string() + "\n");
    for (auto command : {MediaCommand::PlayPause, MediaCommand::Next, MediaCommand::Previous}) {
      source.send_control(std::nullopt, command);
      EXPECT_EQ(source.current_track(), std::nullopt);
      EXPECT_EQ(source.artwork_bytes(Track{}), std::nullopt);
    }
  }
}

// The covers that come with the program, played when ORVELLE_DEMO_COVERS is not set.
TEST_F(Demo, TheBundledCoversAreSquarePngsOfAtLeast600Pixels) {
  // Without ORVELLE_DEMO_COVERS the bundled covers load with nothing written to stderr.
  env_.unset("ORVELLE_DEMO_COVERS");
  ::testing::internal::CaptureStderr();
  auto source = load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::size_t without_artist = 0;
  for (std::size_t i = 0;; ++i) {
    auto track = source.current_track().value();
    // The loop stops when Next wraps back to the first entry, after at least six covers.
    if (i > 0 && track.key == "demo|0") {
      EXPECT_GE(i, 6u);
      break;
    }
    SCOPED_TRACE(track.title);
    EXPECT_FALSE(track.title.empty());
    if (track.artist == "Orvelle") ++without_artist;
    const auto png = source.artwork_bytes(track).value();
    ASSERT_GE(png.size(), 24u);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
    auto be32 = [&](std::size_t at) {
      return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 |
             std::uint32_t(png[at + 2]) << 8 | png[at + 3];
    };
    // IHDR width and height are read at offsets 16 and 20. The covers must be square and at least
    // 600 pixels on a side.
    EXPECT_EQ(be32(16), be32(20));  // IHDR width and height
    EXPECT_GE(be32(16), 600u);
    source.send_control(std::nullopt, MediaCommand::Next);
  }
  // Exactly one bundled cover name has no artist part and so gets the default artist.
  EXPECT_EQ(without_artist, 1u);
}

}  // namespace
}  // namespace orvelle
