/*
 * Plays a made-up playlist for demo mode from a folder of PNG covers, taken from
 * ORVELLE_DEMO_COVERS or else the built-in folder. Each cover's name gives a title and an artist,
 * and each track lasts one step longer than the one before it. DemoSource holds the position as an
 * offset plus the clock reading at which the current stretch began. Pausing folds the elapsed time
 * into the offset, and a finished track moves on only when current_track is next asked.
 */
#include "media/demo_source.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace orvelle {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeparator = " - ";

// Given a length, GLib also rejects an embedded NUL byte.
bool valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// The text after the last "."; a name whose only "." is its first character has none.
std::optional<std::string_view> extension(std::string_view name) {
  // "01 - A.png" gives "png"; ".png" gives none, so playlist skips that file.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view stem(std::string_view name) {
  return extension(name) ? name.substr(0, name.rfind('.')) : name;
}

// "NN - Title - Artist" gives the title and the artist; any other name is all title.
DemoTrack track_from_name(std::string_view name, fs::path path, std::size_t position) {
  std::string_view text = stem(name);
  // A name that is not UTF-8 becomes an empty title with the default artist.
  if (!valid_utf8(text)) text = {};
  DemoTrack track{.title = std::string(text),
                  .artist = "Orvelle",
                  .cover_path = std::move(path),
                  .duration_ms = kDemoFirstDurationMs + kDemoDurationStepMs * position};
  // "03 - Night - Lumen" gives the title "Night" and the artist "Lumen"; "Night - Lumen" has no
  // second separator and stays whole as the title.
  const auto first = text.find(kSeparator);
  if (first == std::string_view::npos) return track;
  const auto rest = text.substr(first + kSeparator.size());
  const auto second = rest.find(kSeparator);
  if (second == std::string_view::npos) return track;
  track.title = rest.substr(0, second);
  track.artist = rest.substr(second + kSeparator.size());
  return track;
}

// The folder's "*.png" entries in the byte order of their names.
std::vector<DemoTrack> playlist(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> covers;
  std::error_code error;
  // An error ends the walk quietly, so a missing folder gives an empty playlist.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::string name = entry->path().filename().native();
    // The match is case-sensitive: "x.PNG" is not a cover.
    if (extension(name) == "png") covers.emplace_back(std::move(name), entry->path());
  }
  // Byte order puts "10.png" before "2.png", so names need zero padding.
  std::ranges::sort(covers, {}, &std::pair<std::string, fs::path>::first);
  std::vector<DemoTrack> tracks;
  for (auto& [name, path] : covers)
    tracks.push_back(track_from_name(name, std::move(path), tracks.size()));
  return tracks;
}

// The whole file; none when it cannot be opened or read (a folder, say).
std::optional<std::vector<std::uint8_t>> read_cover(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::array<char, 64 * 1024> chunk;
  // read() turns a failing read into badbit instead of letting it throw.
  while (file.read(chunk.data(), chunk.size()) || file.gcount() > 0) {
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + file.gcount());
  }
  // A short read at the end only sets eof and fail; only badbit counts as a failed read.
  if (file.bad()) return std::nullopt;
  return bytes;
}

// One or more ASCII digits after an optional "+", fitting 64 bits; 0 for anything else.
std::uint64_t start_number(const char* raw) {
  if (raw == nullptr) return 0;
  std::string_view text = raw;
  if (!valid_utf8(text)) return 0;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t number = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return 0;
    const auto value = static_cast<std::uint64_t>(digit - '0');
    // Checks number * 10 + value <= max without overflowing, using integer division.
    if (number > (std::numeric_limits<std::uint64_t>::max() - value) / 10) return 0;
    number = number * 10 + value;
  }
  return number;
}

}  // namespace

DemoSource::DemoSource(std::vector<DemoTrack> tracks, std::size_t index, Clock& clock)
    : tracks_(std::move(tracks)), index_(index), clock_(&clock), stretch_began_(clock.now()) {}

std::uint64_t DemoSource::position_ms(Clock::time_point now) const {
  // While paused, or when the clock reads before the stretch began, the position stays at the
  // offset.
  if (!playing_ || now <= stretch_began_) return offset_ms_;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - stretch_began_);
  return offset_ms_ + static_cast<std::uint64_t>(elapsed.count());
}

std::optional<Track> DemoSource::current_track() {
  if (index_ >= tracks_.size()) return std::nullopt;
  // A track that has run past its end moves on by one track per call, wrapping to the first.
  if (const auto now = clock_->now(); position_ms(now) >= tracks_[index_].duration_ms) {
    index_ = (index_ + 1) % tracks_.size();
    offset_ms_ = 0;
    stretch_began_ = now;
  }
  const DemoTrack& current = tracks_[index_];
  return Track{.title = current.title,
               .artist = current.artist,
               .playing = playing_,
               .position_ms = position_ms(clock_->now()),
               .duration_ms = current.duration_ms,
               .key = "demo|" + std::to_string(index_)};
}

std::optional<std::vector<std::uint8_t>> DemoSource::artwork_bytes(const Track&) {
  if (index_ >= tracks_.size()) return std::nullopt;
  return read_cover(tracks_[index_].cover_path);
}

void DemoSource::send_control(const std::optional<Track>&, MediaCommand command) {
  const auto now = clock_->now();
  // At least 1, so an empty playlist never divides by zero and its index stays 0.
  const std::size_t count = std::max<std::size_t>(tracks_.size(), 1);
  switch (command) {
    case MediaCommand::PlayPause:
      offset_ms_ = position_ms(now);
      stretch_began_ = now;
      playing_ = !playing_;
      return;
    case MediaCommand::Next:
      index_ = (index_ + 1) % count;
      break;
    // Previous, and any other command, goes back one: index 0 of 5 becomes (0 + 5 - 1) % 5 = 4.
    default:
      index_ = (index_ + count - 1) % count;
      break;
  }
  // A track change starts at 0 and keeps the play state.
  offset_ms_ = 0;
  stretch_began_ = now;
}

DemoSource load_demo_source(Clock& clock) {
  const char* chosen = std::getenv("ORVELLE_DEMO_COVERS");
  const fs::path folder = chosen != nullptr ? fs::path(chosen) : fs::path(ORVELLE_DEMO_COVERS_DIR);
  auto tracks = playlist(folder);
  if (tracks.empty()) {
    const std::string line = "[demo] no covers found in " + folder.string() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  const std::uint64_t number = start_number(std::getenv("ORVELLE_DEMO_TRACK"));
  // 0 (unset or invalid) and 1 both start at the first track; "3" gives index 2, and a number past
  // the end is clamped to the last track.
  std::uint64_t index = number == 0 ? 0 : number - 1;
  index = tracks.empty() ? 0 : std::min<std::uint64_t>(index, tracks.size() - 1);
  return DemoSource(std::move(tracks), static_cast<std::size_t>(index), clock);
}

}  // namespace orvelle
