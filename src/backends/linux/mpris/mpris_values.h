// The values MPRIS players publish, read defensively: players send wrong types, leave keys out
// and send absurd numbers, and none of that may do more than make one value unreadable.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media_sessions.h"
#include "util/result.h"

namespace orvelle::platform::mpris {

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repaired_utf8(std::string_view text);

// A time in microseconds, of any integer type, as 100 ns ticks (saturated at the 64-bit range).
Result<std::int64_t> ticks_from_microseconds(GVariant* value);

// "Playing", "Paused" or "Stopped".
Result<MediaPlaybackStatus> playback_status_from(GVariant* value);

struct Metadata {
  Result<std::string> title;   // empty when the player leaves it out
  Result<std::string> artist;  // several artists joined with ", "
  Result<std::string> album;
  Result<std::optional<std::string>> art_url;  // none when left out or empty
  Result<std::int64_t> length;                 // ticks; an error when left out
};

// The Metadata property; fails unless it is a dictionary of variants (a{sv}).
Result<Metadata> metadata_from(GVariant* value);

}  // namespace orvelle::platform::mpris
