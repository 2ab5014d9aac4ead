// Semantic versions (major.minor.patch, optional pre-release and build metadata) and their
// order: major, minor, patch, then pre-release (a release sorts after its pre-releases), then
// build metadata (none sorts first).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvelle::updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers; empty: a release
  std::vector<std::string> build;  // dot-separated identifiers; empty: none

  std::string to_string() const;
};

std::strong_ordering operator<=>(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) {
  return (a <=> b) == std::strong_ordering::equal;
}

// Strict semantic-version text; the error says what is wrong.
Result<Version> parse_version(std::string_view text);

// The text without its leading "v" characters ("vv1.0.0" -> "1.0.0").
std::string_view strip_leading_v(std::string_view text);

}  // namespace orvelle::updates
