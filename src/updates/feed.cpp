/*
 * Turns the body of an update feed into a Feed record and chooses the download entry for this
 * build. read_json parses it and refuses deep nesting and repeated keys; parse_feed then checks
 * each field's type and value. The version is read from `version` or from `name`; an optional
 * publication date must follow RFC 3339, and each URL must pass libcurl's URL parser. With a
 * `platforms` object, every entry is stored with its own read result. choose_platform then takes
 * the first listed key whose entry read cleanly; without that object it falls back to the
 * top-level `url` and `signature`.
 */
#include "updates/feed.h"

#include <curl/curl.h>

#include <cctype>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/c_handle.h"

namespace orvelle::updates {

namespace {

using nlohmann::json;

// Deeper than any feed needs; keeps a hostile document from exhausting the stack.
constexpr std::size_t kMaxDepth = 32;

// A distinct type, so the feed's own refusals keep their message while library errors get their
// prefix stripped.
struct FeedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses JSON text, refusing documents nested deeper than kMaxDepth and objects that name
// the same key twice (which of the two would count is anybody's guess).
Result<json> read_json(std::string_view text) {
  // One entry per open container: an object holds the keys seen so far, an array holds none.
  std::vector<std::optional<std::set<std::string, std::less<>>>> open;  // none: an array
  // Called by the parser for each event; it throws to abort, and returning true keeps every value.
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (open.size() >= kMaxDepth) {
          throw FeedError("the document is nested more than " + std::to_string(kMaxDepth) +
                          " levels deep");
        }
        // std::in_place engages an empty key set for the object; plain emplace_back leaves the
        // optional empty for an array.
        if (event == json::parse_event_t::object_start) {
          open.emplace_back(std::in_place);
        } else {
          open.emplace_back();
        }
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        open.pop_back();
        break;
      case json::parse_event_t::key:
        // A key event can only come inside an object, so back() holds a key set here.
        if (!open.back()->insert(parsed.get<std::string>()).second) {
          throw FeedError("duplicate field `" + parsed.get<std::string>() + "`");
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    return json::parse(text, check);
  } catch (const FeedError& error) {
    return fail(error.what());
  } catch (const json::exception& error) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string message = error.what();
    if (auto end = message.find("] ");
        message.starts_with("[json.exception.") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return fail(message);
  }
}

std::string type_error(std::string_view field, std::string_view expected, const json& value) {
  return "invalid type for `" + std::string(field) + "`: expected " + std::string(expected) +
         ", found " + value.type_name();
}

// A string field; none when absent (or null, for optional fields).
Result<std::optional<std::string>> string_field(const json& object, std::string_view field,
                                                bool required) {
  auto found = object.find(field);
  // A required field present as null is not treated as absent; it fails below as the wrong type,
  // found null.
  if (found == object.end() || (!required && found->is_null())) {
    if (required) return fail("missing field `" + std::string(field) + "`");
    return std::nullopt;
  }
  if (!found->is_string()) return fail(type_error(field, "a string", *found));
  return found->get<std::string>();
}

Result<> check_url(std::string_view url) {
  Handle<CURLU, curl_url_cleanup> parsed(curl_url());
  if (!parsed) return fail("out of memory");
  const std::string text(url);
  // Flags 0 ask for a whole URL; text the parser rejects is reported with libcurl's reason.
  if (auto code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
    return fail("invalid value for `url`: " + text + ": " + curl_url_strerror(code));
  }
  return {};
}

Result<PlatformEntry> read_entry(const std::string& key, const json& value) {
  if (!value.is_object()) return fail(type_error("platforms." + key, "an object", value));
  auto url = string_field(value, "url", true);
  if (!url) return std::unexpected(url.error());
  if (auto valid = check_url(**url); !valid) return std::unexpected(valid.error());
  auto signature = string_field(value, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  return PlatformEntry{.url = std::move(**url), .signature = std::move(**signature)};
}

// Reads exactly `count` decimal digits starting at `at`; "07" gives 7, and a short text or any
// non-digit gives false.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: a year divisible by 100 but not by 400 keeps 28 days in February.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339(std::string_view text) {
  // Accepts only the date-time form: four-digit year, two-digit fields, then an optional fraction
  // and a mandatory zone.
  int year, month, day, hour, minute, second;
  // full-date "T" partial-time
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    const std::size_t first = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
      ++at;
    // A dot must be followed by at least one digit.
    if (at == first) return false;
  }
  // time-offset: "Z" or +hh:mm / -hh:mm
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) return at + 1 == text.size();
  int offset_hour, offset_minute;
  // A numeric zone must end the text exactly: sign, two digits, colon, two digits.
  return at + 6 == text.size() && (text[at] == '+' || text[at] == '-') &&
         digits(text, at + 1, 2, offset_hour) && text[at + 3] == ':' &&
         digits(text, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

Result<Feed> parse_feed(std::string_view body) {
  auto document = read_json(body);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return fail(type_error("the feed", "an object", *document));
  const json& root = *document;

  Feed feed;
  // `name` is an alternative spelling of `version`, so having both counts as the same field given
  // twice.
  if (root.contains("version") && root.contains("name")) return fail("duplicate field `version`");
  const char* version_key = root.contains("name") ? "name" : "version";
  auto version_text = string_field(root, version_key, true);
  if (!version_text) {
    // `name` only stands in for `version`; an absent one is reported by the real name.
    if (!root.contains(version_key)) return fail("missing field `version`");
    return std::unexpected(version_text.error());
  }
  // The version text goes through strip_leading_v before parse_version; a failure keeps its
  // message under the field name.
  auto version = parse_version(strip_leading_v(**version_text));
  if (!version) return fail("invalid value for `version`: " + version.error().message);
  feed.version = std::move(*version);

  auto notes = string_field(root, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  feed.notes = std::move(*notes);

  auto pub_date = string_field(root, "pub_date", false);
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date && !is_rfc3339(**pub_date)) {
    return fail("invalid value for `pub_date`: `" + **pub_date +
                "` is not an RFC 3339 date and time");
  }
  feed.pub_date = std::move(*pub_date);

  // A null `platforms` counts as absent, so the top-level url and signature are used instead.
  if (auto platforms = root.find("platforms"); platforms != root.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail(type_error("platforms", "an object", *platforms));
    // Once `platforms` is an object, even an empty one, choose_platform uses only its entries.
    feed.platforms.emplace();
    for (const auto& [key, value] : platforms->items()) {
      // A faulty entry does not fail the whole feed; its error is stored, and choose_platform
      // passes over it.
      feed.platforms->emplace(key, read_entry(key, value));
    }
  }

  auto url = string_field(root, "url", false);
  if (!url) return std::unexpected(url.error());
  if (*url) {
    if (auto valid = check_url(**url); !valid) return std::unexpected(valid.error());
  }
  feed.url = std::move(*url);
  auto signature = string_field(root, "signature", false);
  if (!signature) return std::unexpected(signature.error());
  feed.signature = std::move(*signature);
  return feed;
}

Result<PlatformEntry> choose_platform(const Feed& feed, const std::vector<std::string>& keys) {
  if (!feed.platforms) {
    if (!feed.url) return fail("the `url` field was not set on the updater response");
    if (!feed.signature) return fail("the `signature` field was not set on the updater response");
    return PlatformEntry{.url = *feed.url, .signature = *feed.signature};
  }
  // Keys are tried in order, so a more specific key listed first wins over the plain one.
  for (const auto& key : keys) {
    if (auto found = feed.platforms->find(key);
        found != feed.platforms->end() && found->second.has_value()) {
      return *found->second;
    }
  }
  // Builds the quoted list for the message, e.g. keys a and b give "a", "b".
  std::string tried;
  for (const auto& key : keys) {
    if (!tried.empty()) tried += ", ";
    tried += "\"" + key + "\"";
  }
  return fail("None of the fallback platforms `[" + tried +
              "]` were found in the response `platforms` object");
}

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::string_view installer_kind) {
  const std::string base = std::string(os) + "-" + std::string(arch);
  // For instance ("linux", "x86_64", "deb") gives "linux-x86_64-deb", then "linux-x86_64" as the
  // fallback.
  return {base + "-" + std::string(installer_kind), base};
}

std::vector<std::string> this_build_platform_keys() {
  // This build asks for a single key, with no installer-kind variant.
  return {std::string("linux-") + ORVELLE_UPDATE_ARCH};
}

}  // namespace orvelle::updates
