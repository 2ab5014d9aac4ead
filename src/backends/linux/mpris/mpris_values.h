// The values MPRIS players publish, read defensively: players send wrong types, leave keys out
// and send absurd numbers, and none of that may do more than make one value unreadable.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media_sessions.h"
#include "util/result.h"

namespace orvelle::platform::mpris {

// Texts a player publishes (title, artist, album, Identity, DesktopEntry) are cut at this many
// characters: more than any display of them shows, so that a peer publishing megabytes costs
// the program and the page no more than a long title.
inline constexpr std::size_t kMaxPlayerTextLength = 500;
// A cover address longer than this is none, unless it carries the cover itself (data:).
inline constexpr std::size_t kMaxArtAddressBytes = 4096;

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repaired_utf8(std::string_view text);

// `text` repaired, then cut at kMaxPlayerTextLength characters (never inside one).
std::string player_text(std::string_view text);

// A time in microseconds, of any integer type, as 100 ns ticks (saturated at the 64-bit range).
Result<std::int64_t> ticks_from_microseconds(GVariant* value);

// "Playing", "Paused" or "Stopped".
Result<MediaPlaybackStatus> playback_status_from(GVariant* value);

struct Metadata {
  Result<std::string> title;   // empty when the player leaves it out
  Result<std::string> artist;  // several artists joined with ", "
  Result<std::string> album;
  // None when left out, empty, not a string, or an address longer than kMaxArtAddressBytes.
  Result<std::optional<std::string>> art_url;
  Result<std::int64_t> length;  // ticks; an error when left out
};

// The Metadata property; fails unless it is a dictionary of variants (a{sv}).
Result<Metadata> metadata_from(GVariant* value);

}  // namespace orvelle::platform::mpris
