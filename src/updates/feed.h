// The update feed document, and which of its entries applies to this build.
//
// A feed is one JSON object: `version` (or `name`, not both; leading "v" characters ignored),
// optional `notes` and `pub_date` (RFC 3339), and either `platforms` (platform key -> entry
// with `url` and `signature`) or a top-level `url` and `signature` for every platform.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/version.h"
#include "util/result.h"

namespace orvelle::updates {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Feed {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Each entry as read, or why it cannot serve: a broken entry for one platform must not keep
  // another platform from its update.
  std::optional<std::map<std::string, Result<PlatformEntry>, std::less<>>> platforms;
  std::optional<std::string> url;        // read only when `platforms` is absent
  std::optional<std::string> signature;  // read only when `platforms` is absent
};

// Reads a feed body; the error names the field at fault ("missing field `version`").
Result<Feed> parse_feed(std::string_view body);

// The entry of the first of `keys` that gives both a url and a signature, or the top-level form
// for any key.
Result<PlatformEntry> choose_platform(const Feed& feed, const std::vector<std::string>& keys);

// "{os}-{arch}-{installer kind}", then "{os}-{arch}".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::string_view installer_kind);
// This build's key: "linux-{arch}" alone. Its release is the program file itself, which is none
// of the installer kinds; an AppImage or a package offered under a kind's key is not for it.
std::vector<std::string> this_build_platform_keys();

// An RFC 3339 date and time ("2024-05-01T12:00:00Z", "2024-05-01t12:00:00.5+02:00").
bool is_rfc3339(std::string_view text);

}  // namespace orvelle::updates
