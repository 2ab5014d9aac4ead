// The demo playlist: a folder of PNG covers played as tracks on a clock of the source's own, so
// that the wallpaper can be shown without any player. A file "NN - Title - Artist.png" is one
// track; play/pause, next and previous work as with a player.
//
// Threads: built and used on the media watcher thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/media_source.h"
#include "util/clock.h"

namespace orvelle {

inline constexpr std::uint64_t kDemoStartPositionMs = 64000;
inline constexpr std::uint64_t kDemoFirstDurationMs = 180000;
inline constexpr std::uint64_t kDemoDurationStepMs = 23000;

struct DemoTrack {
  std::string title;
  std::string artist;
  std::filesystem::path cover_path;
  std::uint64_t duration_ms = 0;
};

class DemoSource final : public MediaSource {
 public:
  // Starts `index` 1:04 in, playing. `index` is below the number of tracks unless there are
  // none.
  DemoSource(std::vector<DemoTrack> tracks, std::size_t index, Clock& clock);

  // Moves on to the next track (at most one) when the position has reached the end.
  std::optional<Track> current_track() override;
  // The current cover file, read afresh; none when it cannot be read.
  std::optional<std::vector<std::uint8_t>> artwork_bytes(const Track& track) override;
  void send_control(const std::optional<Track>& previous, MediaCommand command) override;

 private:
  std::uint64_t position_ms(Clock::time_point now) const;

  std::vector<DemoTrack> tracks_;
  std::size_t index_;
  Clock* clock_;
  Clock::time_point stretch_began_;                 // when the current play stretch began
  std::uint64_t offset_ms_ = kDemoStartPositionMs;  // the position reached before it began
  bool playing_ = true;
};

// The covers in ORVELLE_DEMO_COVERS, or in the folder bundled with the program when the variable
// is absent, starting at track ORVELLE_DEMO_TRACK (1-based; unusable values start at the first,
// values past the end at the last). Never fails: without covers it says so on standard error,
// and the source then never reports a track. `clock` must outlive the source.
DemoSource load_demo_source(Clock& clock);

}  // namespace orvelle
