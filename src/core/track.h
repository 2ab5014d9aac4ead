// The now-playing records shared by the media sources, the watcher, the page commands and the
// desktop refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvelle {

struct Track {
  std::string player;  // display name of the playing application; empty in demo mode
  std::string title;
  std::string artist;
  std::string album;
  bool playing = false;
  std::uint64_t position_ms = 0;
  std::uint64_t duration_ms = 0;  // 0 when the player reports none
  std::string key;                // identity of the track, matches a cover to it
  bool operator==(const Track&) const = default;
};

struct Artwork {
  std::string key;                 // the key of the Track this cover belongs to
  std::optional<std::string> url;  // a "data:" URL, or none when no image could be read
  bool operator==(const Artwork&) const = default;
};

// A one-byte transport request to the media source.
enum class MediaCommand : std::uint8_t { PlayPause = 0, Next = 1, Previous = 2 };

}  // namespace orvelle
