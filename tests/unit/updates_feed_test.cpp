/*
 * Tests the update feed parser and the choice of platform entry. parse_feed turns a JSON document
 * into a version, optional notes and pub_date, and either a platforms map or a top-level
 * url/signature pair, and fails with a message naming the field at fault. choose_platform walks a
 * list of platform keys, such as those made by platform_keys, and returns the first entry with
 * both a url and a signature, or one fixed error naming all the keys. The tests pin the exact
 * messages, the RFC 3339 date rule and the shape of this build's own key.
 */
#include "updates/feed.h"

#include <gtest/gtest.h>

#include <string>

namespace orvelle::updates {
namespace {

// One platform entry, spliced into documents below whenever a test needs a valid platforms map but
// does not care about its contents.
constexpr char kEntry[] = R"({"url":"https://example.org/a.AppImage","signature":"c2ln"})";

// Builds a feed with version 0.2.0 and one linux-x86_64 entry, then appends `fields` inside the
// outer object, so `fields` must begin with a comma: `,"notes":null` gives
// {"version":"0.2.0","platforms":{...},"notes":null}.
std::string with_platforms(const std::string& fields) {
  return R"({"version":"0.2.0","platforms":{"linux-x86_64":)" + std::string(kEntry) + "}" + fields +
         "}";
}

TEST(FeedParse, ReadsTheDocument) {
  // Unknown keys, at the top ("other") and inside an entry ("extra"), are accepted and dropped.
  // The leading "v" of "v0.2.0" is stripped, so the version reads as 0.2.0.
  auto feed = parse_feed(R"({"version":"v0.2.0","notes":"Fixes","pub_date":"2024-05-01T12:00:00Z",
    "platforms":{"linux-x86_64-appimage":{"url":"https://example.org/x","signature":"c2ln",
    "extra":1},"windows-x86_64":{"url":"https://example.org/y","signature":"eQ=="}},"other":[1]})");
  ASSERT_TRUE(feed.has_value()) << feed.error().message;
  EXPECT_EQ(feed->version.to_string(), "0.2.0");
  EXPECT_EQ(feed->notes, "Fixes");
  EXPECT_EQ(feed->pub_date, "2024-05-01T12:00:00Z");
  ASSERT_TRUE(feed->platforms.has_value());
  EXPECT_EQ(feed->platforms->size(), 2u);
  EXPECT_EQ(feed->platforms->at("linux-x86_64-appimage").value().url, "https://example.org/x");
  EXPECT_EQ(feed->platforms->at("windows-x86_64").value().signature, "eQ==");
}

TEST(FeedParse, NameStandsInForVersion) {
  // With no "version", "name" supplies it, and the expected 1.0.0 shows both leading v's of
  // "vv1.0.0" dropped. With no platforms key, `platforms` is left empty, which is distinct from an
  // empty map.
  auto feed = parse_feed(R"({"name":"vv1.0.0","url":"https://example.org/x","signature":"s"})");
  ASSERT_TRUE(feed.has_value()) << feed.error().message;
  EXPECT_EQ(feed->version.to_string(), "1.0.0");
  EXPECT_FALSE(feed->platforms.has_value());
}

TEST(FeedParse, OptionalFieldsMayBeNull) {
  // A JSON null for notes or pub_date reads as absent rather than as a type error, unlike a null
  // version in the refusals below.
  auto feed = parse_feed(with_platforms(R"(,"notes":null,"pub_date":null)"));
  ASSERT_TRUE(feed.has_value()) << feed.error().message;
  EXPECT_FALSE(feed->notes.has_value());
  EXPECT_FALSE(feed->pub_date.has_value());
}

// Every document that does not fit, with the message (or its beginning) it fails with.
TEST(FeedParse, RefusesDocumentsThatDoNotFit) {
  struct Case {
    std::string body;
    std::string message;
  };
  // 200 nested arrays, far past the 32-level limit. The case using it expects the depth message,
  // not a type or missing-field one.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // "name" next to "version" is reported as a duplicate of version, as is a repeated key inside a
  // platform entry. The Latin-1 byte and the \xff\xfe pair must fail as parse errors, so strings
  // must be valid UTF-8.
  const Case cases[] = {
      {R"({"platforms":{}})", "missing field `version`"},
      {R"({"version":"0.2.0","name":"0.2.0"})", "duplicate field `version`"},
      {R"({"version":"0.2.0","version":"0.3.0"})", "duplicate field `version`"},
      {R"({"version":"0.2.0","platforms":{"a":{"url":"https://x/","signature":"s","url":"https://y/"}}})",
       "duplicate field `url`"},
      {R"({"version":2})", "invalid type for `version`: expected a string, found number"},
      {R"({"version":null})", "invalid type for `version`: expected a string, found null"},
      {R"({"version":"0.2"})", "invalid value for `version`: `0.2` is not a semantic version"},
      {R"({"version":"latest"})", "invalid value for `version`: `latest`"},
      {with_platforms(R"(,"notes":["a"])"), "invalid type for `notes`: expected a string"},
      {with_platforms(R"(,"pub_date":"yesterday")"),
       "invalid value for `pub_date`: `yesterday` is not an RFC 3339 date and time"},
      {with_platforms(R"(,"pub_date":5)"), "invalid type for `pub_date`"},
      {R"({"version":"0.2.0","platforms":[]})",
       "invalid type for `platforms`: expected an object, found array"},
      {R"({"version":"0.2.0","url":{},"signature":"s"})", "invalid type for `url`"},
      {R"(["version","0.2.0"])", "invalid type for `the feed`: expected an object, found array"},
      {"", "parse error at line 1, column 1"},
      {"<html>Not Found</html>", "parse error at line 1, column 1"},
      {R"({"version":"0.2.0")", "parse error"},
      {"{\"version\":\"0.2.0\",\"notes\":\"caf\xe9\"}", "parse error"},  // Latin-1, not UTF-8
      {"{\"version\":\"0.2.0\",\"notes\":\"\xff\xfe\"}", "parse error"},
      {R"({"version":"0.2.0","x":)" + deep + "}",
       "the document is nested more than 32 levels deep"},
  };
  // starts_with lets a case give only the fixed start of a message whose tail, such as a position,
  // may vary.
  for (const auto& c : cases) {
    auto feed = parse_feed(c.body);
    ASSERT_FALSE(feed.has_value()) << c.body;
    EXPECT_TRUE(feed.error().message.starts_with(c.message))
        << c.body << "\n  gave: " << feed.error().message << "\n  want: " << c.message;
  }
}

TEST(FeedParse, MessagesCarryNoLibraryPrefix) {
  // A text that is not JSON at all must still fail in the updater's own wording, with nothing of
  // the JSON library's exception prefix left in.
  auto feed = parse_feed("nope");
  ASSERT_FALSE(feed.has_value());
  EXPECT_EQ(feed.error().message.find("[json.exception"), std::string::npos)
      << feed.error().message;
}

TEST(Rfc3339, AcceptsOnlyDatesAndTimesWithOffsets) {
  // Lowercase t and z, fractions of a second, numeric offsets, a leap day in 2024 and a leap
  // second are all accepted.
  const char* const valid[] = {"2024-05-01T12:00:00Z",        "2024-05-01t12:00:00z",
                               "2024-02-29T23:59:59.123456Z", "2024-05-01T12:00:00+02:00",
                               "1999-12-31T00:00:00-11:30",   "2024-06-30T23:59:60Z"};
  // Rejected: a date alone, a space for T, no offset, 29 February in a non-leap year, month 13,
  // hour 24, a dot without digits, a one-digit offset hour, trailing text and a two-digit year.
  const char* const invalid[] = {"2024-05-01",
                                 "2024-05-01 12:00:00Z",
                                 "2024-05-01T12:00:00",
                                 "2023-02-29T12:00:00Z",
                                 "2024-13-01T12:00:00Z",
                                 "2024-05-01T24:00:00Z",
                                 "2024-05-01T12:00:00.Z",
                                 "2024-05-01T12:00:00+2:00",
                                 "2024-05-01T12:00:00Zjunk",
                                 "24-05-01T12:00:00Z"};
  for (const char* text : valid)
    EXPECT_TRUE(is_rfc3339(text)) << text;
  for (const char* text : invalid)
    EXPECT_FALSE(is_rfc3339(text)) << text;
}

TEST(PlatformKeys, AreMadeFromSystemProcessorAndInstallerKind) {
  // Keys run from most to least specific: the key with the installer kind first, then system and
  // processor alone.
  EXPECT_EQ(platform_keys("windows", "x86_64", "nsis"),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  // The program file is the release: no installer kind's key applies to it.
  const auto keys = this_build_platform_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].starts_with("linux-")) << keys[0];
  // No further dash may follow "linux-" (six characters). The one key is therefore
  // "linux-<processor>" with no installer kind, and the processor name itself holds no dash.
  EXPECT_EQ(keys[0].find('-', 6), std::string::npos) << keys[0];
}

TEST(ChoosePlatform, TakesTheFirstKeyTheFeedHas) {
  const std::vector<std::string> keys = {"linux-x86_64-appimage", "linux-x86_64"};
  auto both = parse_feed(R"({"version":"0.2.0","platforms":{
    "linux-x86_64":{"url":"https://h/generic","signature":"g"},
    "linux-x86_64-appimage":{"url":"https://h/appimage","signature":"a"}}})")
                  .value();
  // The feed lists the generic key first, yet the appimage entry is returned, because the order of
  // `keys`, not the order of the feed, decides.
  EXPECT_EQ(choose_platform(both, keys).value().url, "https://h/appimage");

  auto generic = parse_feed(R"({"version":"0.2.0","platforms":{
    "linux-x86_64":{"url":"https://h/generic","signature":"g"}}})")
                     .value();
  EXPECT_EQ(choose_platform(generic, keys).value().signature, "g");

  auto neither = parse_feed(R"({"version":"0.2.0","platforms":{
    "windows-x86_64":{"url":"https://h/w","signature":"w"}}})")
                     .value();
  // The error lists every tried key in order, quoted and bracketed, inside one fixed sentence.
  EXPECT_EQ(choose_platform(neither, keys).error().message,
            "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were "
            "found in the response `platforms` object");
}

// Only an entry that gives both a url and a signature serves; whatever is wrong with another
// entry, for this platform or another, never stops the check.
TEST(ChoosePlatform, TakesTheFirstKeyWhoseEntryServes) {
  const std::vector<std::string> keys = {"linux-x86_64"};
  const std::string good = R"("linux-x86_64":{"url":"https://h/linux","signature":"l"})";
  const std::string none =
      "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
      "`platforms` object";
  struct Case {
    const char* what;
    std::string platforms;
    std::string url_or_error;
  };
  const Case cases[] = {
      {"another platform without a signature", R"("windows-x86_64":{"url":"https://h/w"},)" + good,
       "https://h/linux"},
      {"another platform without a url", R"("darwin-aarch64":{"signature":"s"},)" + good,
       "https://h/linux"},
      {"another platform's entry is not an object", R"("windows-x86_64":"https://h/w",)" + good,
       "https://h/linux"},
      {"another platform's url is not a URL",
       R"("windows-x86_64":{"url":"not a url","signature":"s"},)" + good, "https://h/linux"},
      {"another platform's signature is a number",
       R"("windows-x86_64":{"url":"https://h/w","signature":7},)" + good, "https://h/linux"},
      {"this platform without a signature", R"("linux-x86_64":{"url":"https://h/linux"})", none},
      {"this platform without a url", R"("linux-x86_64":{"signature":"s"})", none},
      {"this platform's entry is a string", R"("linux-x86_64":"https://h/linux")", none},
      {"this platform's url is not a URL", R"("linux-x86_64":{"url":"not a url","signature":"s"})",
       none},
  };
  for (const auto& c : cases) {
    // Each case's entries are wrapped in a feed that must still parse, so parsing never rejects a
    // faulty platform entry. Only choose_platform judges it.
    auto feed = parse_feed(R"({"version":"0.2.0","platforms":{)" + c.platforms + "}}");
    ASSERT_TRUE(feed.has_value()) << c.what << ": " << feed.error().message;
    auto chosen = choose_platform(*feed, keys);
    if (c.url_or_error.starts_with("https://")) {
      ASSERT_TRUE(chosen.has_value()) << c.what << ": " << chosen.error().message;
      EXPECT_EQ(chosen->url, c.url_or_error) << c.what;
    } else {
      ASSERT_FALSE(chosen.has_value()) << c.what;
      EXPECT_EQ(chosen.error().message, c.url_or_error) << c.what;
    }
  }
}

TEST(ChoosePlatform, TopLevelFormServesEveryKey) {
  const std::vector<std::string> keys = {"linux-x86_64-appimage", "linux-x86_64"};
  // Without a platforms object, the top-level url and signature serve whatever keys are asked for.
  auto top = parse_feed(R"({"version":"0.2.0","url":"https://h/any","signature":"s"})").value();
  auto chosen = choose_platform(top, keys);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->url, "https://h/any");
  EXPECT_EQ(chosen->signature, "s");

  // With `platforms`, the top-level pair is not looked at.
  auto ignored = parse_feed(R"({"version":"0.2.0","platforms":{},"url":"https://h/any",
    "signature":"s"})")
                     .value();
  // Even an empty platforms object takes precedence over the top-level pair, so the lookup fails.
  EXPECT_TRUE(choose_platform(ignored, keys).error().message.starts_with("None of the fallback"));

  auto no_url = parse_feed(R"({"version":"0.2.0","signature":"s"})").value();
  // With no platforms object, a missing url or signature gives its own message rather than the
  // not-found one.
  EXPECT_EQ(choose_platform(no_url, keys).error().message,
            "the `url` field was not set on the updater response");
  auto no_signature = parse_feed(R"({"version":"0.2.0","url":"https://h/any"})").value();
  EXPECT_EQ(choose_platform(no_signature, keys).error().message,
            "the `signature` field was not set on the updater response");
}

}  // namespace
}  // namespace orvelle::updates
