/*
 * Checks parsing, ordering and prefix stripping of semantic version strings. Parsing must split a
 * version into its numeric core, pre-release and build identifiers, and must reject malformed text
 * with a message beginning with a backquote. Ordering is checked on adjacent pairs of an ascending
 * list, in both directions.
 */
#include "updates/version.h"

#include <gtest/gtest.h>

namespace orvelle::updates {
namespace {

TEST(VersionParse, ReadsEveryPart) {
  // Pre-release and build parts split on dots; the build's "007" keeps its leading zeros, and
  // to_string gives back the input exactly.
  auto version = parse_version("1.22.333-beta.2+build.007");
  ASSERT_TRUE(version.has_value()) << version.error().message;
  EXPECT_EQ(version->major, 1u);
  EXPECT_EQ(version->minor, 22u);
  EXPECT_EQ(version->patch, 333u);
  EXPECT_EQ(version->pre, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(version->build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(version->to_string(), "1.22.333-beta.2+build.007");
}

TEST(VersionParse, RefusesWhatIsNotASemanticVersion) {
  // The rejected forms include leading zeros in numeric parts, empty identifiers, a numeric
  // pre-release with a leading zero ("01"), spaces, a non-ASCII letter, a leading v, and
  // 18446744073709551616, one more than the largest unsigned 64-bit value.
  const char* const invalid[] = {"",
                                 "1",
                                 "1.2",
                                 "1.2.3.4",
                                 "01.2.3",
                                 "1.02.3",
                                 "1.2.03",
                                 "v1.2.3",
                                 "1.2.3-",
                                 "1.2.3+",
                                 "1.2.3.",
                                 "1..3",
                                 "1.2.3-beta..1",
                                 "1.2.3-01",
                                 "1.2.x",
                                 "1.2.3-be ta",
                                 " 1.2.3",
                                 "1.2.3-é",
                                 "-1.2.3",
                                 "18446744073709551616.0.0"};
  for (const char* text : invalid) {
    auto version = parse_version(text);
    EXPECT_FALSE(version.has_value()) << '"' << text << '"';
    // The message is read only when parsing failed, since error() applies only to a failed result.
    if (!version) {
      EXPECT_TRUE(version.error().message.starts_with("`")) << version.error().message;
    }
  }
}

// Numeric identifiers compare as numbers (beta.2 < beta.11), a numeric one sorts below an
// alphanumeric one (alpha.1 < alpha.beta), a pre-release sorts below its release, and build parts
// take part in the order too (+build.2 < +build.10 < +build.x).
TEST(VersionOrder, FollowsSemanticVersioning) {
  // Each is strictly smaller than the next.
  const char* const ascending[] = {"0.1.0-alpha",
                                   "0.1.0-alpha.1",
                                   "0.1.0-alpha.beta",
                                   "0.1.0-beta",
                                   "0.1.0-beta.2",
                                   "0.1.0-beta.11",
                                   "0.1.0-rc.1",
                                   "0.1.0",
                                   "0.1.0+build.1",
                                   "0.1.0+build.2",
                                   "0.1.0+build.10",
                                   "0.1.0+build.x",
                                   "0.1.1",
                                   "0.2.0",
                                   "0.10.0",
                                   "1.0.0",
                                   "18446744073709551615.0.0"};
  // i + 1 < size stops at the last pair; each adjacent pair is compared with both < and >.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto smaller = parse_version(ascending[i]).value();
    const auto larger = parse_version(ascending[i + 1]).value();
    EXPECT_LT(smaller, larger) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(larger, smaller) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(parse_version("0.2.0").value(), parse_version("0.2.0").value());
}

TEST(StripLeadingV, DropsEveryLeadingV) {
  EXPECT_EQ(strip_leading_v("v0.2.0"), "0.2.0");
  // Every leading v goes, but a trailing v stays, and a string of only v's becomes empty.
  EXPECT_EQ(strip_leading_v("vvv0.2.0"), "0.2.0");
  EXPECT_EQ(strip_leading_v("0.2.0v"), "0.2.0v");
  EXPECT_EQ(strip_leading_v("vv"), "");
}

}  // namespace
}  // namespace orvelle::updates
