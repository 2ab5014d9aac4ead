/*
 * Parses strict semantic-version text into Version and defines its order. `parse_version` cuts the
 * build metadata at the first '+' and then the pre-release at the first '-' of what remains. It
 * requires exactly three dot-separated numbers without leading zeros, and checks each identifier
 * list with `parse_identifiers`. `operator<=>` compares the numbers, then the pre-release, then
 * the build metadata through `compare_identifiers`. That function compares all-digit identifiers
 * with `compare_numeric`, so digit strings of any length compare by value and never overflow.
 */
#include "updates/version.h"

#include <algorithm>
#include <charconv>
#include <ranges>

namespace orvelle::updates {

namespace {

// Empty text is not digits, so an empty identifier is never treated as numeric.
bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Only ASCII letters, digits and '-' are accepted; a byte of any other kind fails the identifier.
bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Digit strings of any length by value: fewer significant digits is smaller.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Strips leading zeros: "007" becomes "7", and "000" becomes the empty view.
  const auto significant = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  const auto sa = significant(a), sb = significant(b);
  // More significant digits means larger: "10" against "9" compares 2 against 1 digits and is
  // greater.
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  // At equal length, character order matches numeric order.
  if (auto order = sa.compare(sb) <=> 0; order != 0) return order;
  // Equal values that differ only in leading zeros ("07" and "7") are ordered by raw length, so
  // the order is equal only for identical text. Build metadata can carry such zeros, since only
  // pre-release identifiers reject them.
  return a.size() <=> b.size();
}

// Numeric identifiers sort before alphanumeric ones; a longer list wins when the shared
// identifiers are equal.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = is_digits(a[i]), nb = is_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (na && nb) {
      order = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      order = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Plain byte comparison, so "alpha" < "beta" and "B" < "a" (ASCII upper case first).
      order = a[i].compare(b[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  // All shared identifiers are equal, so the longer list wins: "alpha" < "alpha.1". Two empty
  // lists compare equal.
  return a.size() <=> b.size();
}

Result<std::uint64_t> parse_number(std::string_view part, const char* what) {
  if (part.empty()) return fail(std::string("empty ") + what + " version number");
  if (!is_digits(part))
    return fail(std::string("invalid character in ") + what + " version number");
  // A lone "0" is allowed; "01" is rejected.
  if (part.size() > 1 && part[0] == '0') {
    return fail(std::string("leading zero in ") + what + " version number");
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars fails with result_out_of_range above 18446744073709551615, which is reported as too
  // large.
  if (error != std::errc() || end != part.data() + part.size()) {
    return fail(std::string(what) + " version number is too large");
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view part, bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  if (part.empty()) return fail(std::string("empty ") + what);
  std::vector<std::string> identifiers;
  // "a..b" and "a." each yield an empty piece, which is rejected below.
  for (auto piece : std::views::split(part, '.')) {
    std::string_view identifier(piece.begin(), piece.end());
    if (identifier.empty()) return fail(std::string("empty identifier in ") + what);
    if (!std::ranges::all_of(identifier, is_identifier_char)) {
      return fail(std::string("invalid character in ") + what);
    }
    // Only pre-release identifiers reject leading zeros; build metadata such as "001" is kept as
    // written.
    if (pre_release && is_digits(identifier) && identifier.size() > 1 && identifier[0] == '0') {
      return fail("leading zero in a numeric pre-release identifier");
    }
    identifiers.emplace_back(identifier);
  }
  return identifiers;
}

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += '.';
    text += part;
  }
  return text;
}

}  // namespace

std::string Version::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // Build metadata is included, so the text round-trips through `parse_version`.
  if (!pre.empty()) text += "-" + join(pre);
  if (!build.empty()) text += "+" + join(build);
  return text;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release sorts after every pre-release of the same version.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto order = compare_identifiers(a.pre, b.pre); order != 0) return order;
  // Build metadata is compared too, so 1.0.0+a and 1.0.0 are not ==.
  return compare_identifiers(a.build, b.build);
}

Result<Version> parse_version(std::string_view text) {
  auto failed = [&](const Error& error) {
    return fail("`" + std::string(text) + "` is not a semantic version: " + error.message);
  };
  std::string_view rest = text;
  std::string_view build_part, pre_part;
  bool has_build = false, has_pre = false;
  // The '+' is searched first, so in "1.0.0+a-b" the '-' belongs to the build metadata and there
  // is no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_part = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_part = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  Version version;
  std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
  const char* const names[] = {"major", "minor", "patch"};
  std::size_t index = 0;
  for (auto piece : std::views::split(rest, '.')) {
    // Checked before indexing, so a fourth number never reads past `fields` or `names`.
    if (index == 3) return failed({"more than three version numbers"});
    auto number = parse_number(std::string_view(piece.begin(), piece.end()), names[index]);
    if (!number) return failed(number.error());
    *fields[index++] = *number;
  }
  // "1.2" stops with index 2 and fails here.
  if (index != 3) return failed({"expected major.minor.patch"});
  if (has_pre) {
    auto pre = parse_identifiers(pre_part, true);
    if (!pre) return failed(pre.error());
    version.pre = std::move(*pre);
  }
  if (has_build) {
    auto build = parse_identifiers(build_part, false);
    if (!build) return failed(build.error());
    version.build = std::move(*build);
  }
  return version;
}

std::string_view strip_leading_v(std::string_view text) {
  const auto first = text.find_first_not_of('v');
  // All "v" characters, or empty text, gives the empty view.
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

}  // namespace orvelle::updates
