// Reads the cover an MPRIS player points to with mpris:artUrl, in the forms players send:
// file:// (browsers use temporary files that may vanish), data: (covers sent inline) and
// http(s):// (streaming clients). Blocks the caller: a local read, or a fetch of at most
// `http_timeout`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvelle::platform::mpris {

struct ArtLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  std::chrono::milliseconds http_timeout{5000};
  // Tests only: a CA file to trust instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // Ends a download early (within about a second) once a stop is requested.
  std::stop_token stop;
};

// The cover's bytes. Fails for other schemes, for more than `max_bytes`, for a file:// path
// that is not a regular file (FIFOs, folders and devices are never read), for a file on another
// host, and for an unsuccessful fetch. Of a file whose first bytes are not a picture's
// (picture_type), only those first bytes are read and given.
Result<std::vector<std::uint8_t>> read_art(const std::string& url, const ArtLimits& limits);

// The address a cover is fetched from: a streaming client's open.spotify.com/image/<id> page is
// served as an image from i.scdn.co/image/<id>; every other address is used as it is.
std::string art_fetch_url(const std::string& url);

}  // namespace orvelle::platform::mpris
