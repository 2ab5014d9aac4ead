// The update service against a real HTTPS update host, with files signed by minisign.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include "support/scoped_env.h"
#include "update_fixture.h"
#include "updates/installer.h"
#include "updates/minisign.h"
#include "updates/updater.h"

namespace orvelle::updates {
namespace {

namespace fs = std::filesystem;
using testing::from_base64;
using testing::read_file;
using testing::to_base64;
using testing::write_file;

// Each helper builds a fresh Updater from the fixture's host and key, so the only state carried
// between calls is the routes set on the host.
class UpdateService : public testing::UpdateFixture {
 protected:
  // With `trust_test_host` false no test CA file is set, so the host's certificate must pass on
  // the system's own trust alone; an empty `endpoint` means the fixture's feed path, and
  // `deadline` bounds the feed and the download alike. The updater is made for installed version
  // 0.1.0 and the program at `program_`, and every test expects `create` to succeed.
  Updater updater(bool trust_test_host = true, std::string endpoint = {},
                  std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    platform::UpdaterSettings settings{
        .endpoints = {endpoint.empty() ? host_.url(testing::kFeedPath) : endpoint},
        .pubkey = key_->public_key(),
        .install_mode = "passive",
        .feed_deadline = deadline,
        .download_deadline = deadline};
    if (trust_test_host) settings.test_ca_file = host_.ca_file();
    return Updater::create(settings, "0.1.0", program_).value();
  }
  // One check with the default updater, trusting the test host, with a 30-second deadline.
  Result<std::optional<OfferedUpdate>> check() const { return updater().check({}); }
  // One platform entry in the feed's JSON form; its signature string is only carried by a check
  // and is verified only when a download is installed.
  std::string entry(const std::string& url) const {
    return R"({"url":")" + url + R"(","signature":"c2ln"})";
  }
};

// Every case is served as the feed body with its status, then checked once with the same updater
// settings.
TEST_F(UpdateService, ReadsTheFeedByItsRules) {
  const std::string here = host_.url("/here");
  const std::string other = host_.url("/other");
  const std::string windows_key = "windows-x86_64";
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::optional<std::string> offered_version;  // none: no update
    std::string url;                             // of the offered update
    // Compared with starts_with, so an error message only has to begin with it; empty means the
    // check must succeed.
    std::string error;                           // its beginning; a failed check
  };
  const Case cases[] = {
      {"204 means no update, whatever the body", 204, "not even JSON", {}, "", ""},
      {"404", 404, feed("0.2.0", "c2ln"), {}, "", kNoValidFeed},
      {"500", 500, "", {}, "", kNoValidFeed},
      {"a leading v", 200, feed("v0.2.0", "c2ln"), "0.2.0", host_.url(testing::kDownloadPath), ""},
      {"any 2xx is a feed", 203, feed("0.3.0", "c2ln"), "0.3.0", host_.url(testing::kDownloadPath),
       ""},
      {"a pre-release sorts before its release", 200, feed("0.1.0-beta.1", "c2ln"), {}, "", ""},
      {"the same version", 200, feed("0.1.0", "c2ln"), {}, "", ""},
      {"an older version", 200, feed("0.0.9", "c2ln"), {}, "", ""},
      {"another platform's entry without a signature is passed over", 200,
       R"({"version":"0.2.0","platforms":{")" + windows_key + R"(":{"url":")" + other + R"("},")" +
           key() + R"(":)" + entry(here) + "}}",
       "0.2.0", here, ""},
      {"an AppImage is not this build's release",
       200,
       R"({"version":"0.2.0","platforms":{")" + key() + R"(-appimage":)" + entry(here) + "}}",
       {},
       "",
       "None of the fallback platforms `[\"" + key() +
           "\"]` were found in the response `platforms` object"},
      {"no entry for this build, even for an older version",
       200,
       R"({"version":"0.0.1","platforms":{"windows-x86_64":)" + entry(here) + "}}",
       {},
       "",
       "None of the fallback platforms `[\"" + key() +
           "\"]` were found in the response `platforms` object"},
      {"the top-level form", 200,
       R"({"version":"0.2.0","url":")" + here + R"(","signature":"c2ln"})", "0.2.0", here, ""},
      {"not JSON", 200, "<html>hello</html>", {}, "", "parse error at line 1, column 1"},
      {"no version", 200, R"({"platforms":{}})", {}, "", "missing field `version`"},
      {"version and name",
       200,
       R"({"version":"0.2.0","name":"0.2.0","platforms":{}})",
       {},
       "",
       "duplicate field `version`"},
      {"a bad pub_date",
       200,
       R"({"version":"0.2.0","pub_date":"May 1st","platforms":{}})",
       {},
       "",
       "invalid value for `pub_date`: "},
      {"a wrong type",
       200,
       R"({"version":"0.2.0","platforms":[1,2]})",
       {},
       "",
       "invalid type for `platforms`"},
      {"deeply nested",
       200,
       R"({"version":"0.2.0","notes":)" + deep + "}",
       {},
       "",
       "the document is nested more than 32 levels deep"},
      {"not UTF-8", 200, "{\"version\":\"0.2.0\",\"notes\":\"\xc3\x28\"}", {}, "", "parse error"},
  };
  // Each case replaces the feed route, so no body from an earlier case is seen.
  for (const auto& c : cases) {
    serve_feed(c.body, c.status);
    auto checked = check();
    // An expected error ends the case here; nothing about an offer is compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(checked.has_value()) << c.what;
      EXPECT_TRUE(checked.error().message.starts_with(c.error))
          << c.what << "\n  gave: " << checked.error().message;
      continue;
    }
    ASSERT_TRUE(checked.has_value()) << c.what << ": " << checked.error().message;
    ASSERT_EQ(checked->has_value(), c.offered_version.has_value()) << c.what;
    // A successful check that offers nothing (204, same, older or pre-release version) has nothing
    // more to compare.
    if (!*checked) continue;
    EXPECT_EQ((*checked)->version, *c.offered_version) << c.what;
    EXPECT_EQ((*checked)->url, c.url) << c.what;
    EXPECT_EQ((*checked)->current_version, "0.1.0");
  }
}

// Runs one check and one install against the host, then compares the exact header lists, in order,
// with nothing extra.
TEST_F(UpdateService, SendsOnlyTheTwoHeadersItNeeds) {
  const std::string signature = key_->sign(installer_);
  offer(signature, installer_);
  auto checked = check();
  ASSERT_TRUE(checked.has_value() && checked->has_value());
  ASSERT_TRUE(updater().download_and_install(**checked, {}).has_value());
  const auto requests = host_.requests();
  // Exactly two requests: the feed, then the download, with no retry or second fetch.
  ASSERT_EQ(requests.size(), 2u);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string host = host_.url("").substr(std::string("https://").size());
  EXPECT_EQ(requests[0].path, testing::kFeedPath);
  EXPECT_EQ(requests[0].headers, (Headers{{"Host", host},
                                          {"User-Agent", "orvelle-updater/0.1.0"},
                                          {"Accept", "application/json"}}));
  EXPECT_EQ(requests[1].path, testing::kDownloadPath);
  EXPECT_EQ(requests[1].headers, (Headers{{"Host", host},
                                          {"User-Agent", "orvelle-updater/0.1.0"},
                                          {"Accept", "application/octet-stream"}}));
}

// Each case fails at the check; the error only has to contain the given text somewhere.
TEST_F(UpdateService, RefusesWhatTheTransportMustNotAllow) {
  // The host's own URL with "https" (5 characters) swapped for "http", so the redirect points at
  // the same host without TLS.
  const std::string plain_http = "http" + host_.url("/plain").substr(5);
  struct Case {
    const char* what;
    testing::Route route;
    bool trusted;
    std::string endpoint;
    std::string error;  // a part of it
  };
  // In the last case the same host is reached by the name localhost and the port after the last
  // ':' of its URL; the expected error shows that its certificate is not issued for that name.
  const Case cases[] = {
      {"a 100 MB feed",
       {.mode = "stream", .size = 100'000'000},
       true,
       "",
       "the update feed is larger than 1 MiB"},
      {"a feed announcing 100 MB",
       {.body = "{}", .mode = "announce", .size = 100'000'000},
       true,
       "",
       "the update feed is larger than 1 MiB"},
      {"a redirect to plain HTTP",
       {.status = 302, .headers = {{"Location", plain_http}}},
       true,
       "",
       "Protocol \"http\" not supported"},
      {"a host the system does not trust",
       {.body = feed("0.2.0", "c2ln")},
       false,
       "",
       "SSL certificate problem"},
      {"a certificate for another name",
       {.body = feed("0.2.0", "c2ln")},
       true,
       "https://localhost:" + host_.url("").substr(host_.url("").rfind(':') + 1) +
           testing::kFeedPath,
       "certificate subject name"},
  };
  for (const auto& c : cases) {
    host_.set_route(testing::kFeedPath, c.route);
    auto checked = updater(c.trusted, c.endpoint).check({});
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_NE(checked.error().message.find(c.error), std::string::npos)
        << c.what << "\n  gave: " << checked.error().message;
  }
  // The plain-HTTP redirect was refused before any request was made to it.
  EXPECT_EQ(host_.request_count("/plain"), 0u);
}

// A host that keeps the connection alive with a byte a second never holds a check or a download
// open for ever: each has an overall deadline (a second here), the stall rule alone would not end
// it.
TEST_F(UpdateService, ATricklingHostIsEndedByTheDeadline) {
  // A one-second deadline against a route that sends 200 bytes at a byte a second, so only the
  // deadline can end the transfer.
  const std::chrono::milliseconds deadline = std::chrono::seconds(1);
  host_.set_route(testing::kFeedPath,
                  {.body = feed("0.2.0", key_->sign(installer_)), .mode = "trickle", .size = 200});
  auto checked = updater(true, {}, deadline).check({});
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().message.starts_with("Operation timed out after"))
      << checked.error().message;

  // The feed is served normally again so the check succeeds, and only the download trickles.
  offer(key_->sign(installer_), installer_);
  checked = updater(true, {}, deadline).check({});
  ASSERT_TRUE(checked.has_value() && checked->has_value());
  host_.set_route(testing::kDownloadPath,
                  {.body_file = installer_, .mode = "trickle", .size = 200});
  auto installed = updater(true, {}, deadline).download_and_install(**checked, {});
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().message.starts_with("Operation timed out after"))
      << installed.error().message;
  // A timed-out download still leaves no file behind in the program's folder, the cache or the
  // temporary folder.
  EXPECT_TRUE(no_download_left());
}

// A relative Location on the same HTTPS host is followed, and the moved feed is the one offered.
TEST_F(UpdateService, FollowsARedirectThatStaysOnHttps) {
  host_.set_route(testing::kFeedPath, {.status = 301, .headers = {{"Location", "/moved.json"}}});
  host_.set_route("/moved.json", {.body = feed("0.2.0", "c2ln")});
  auto checked = check();
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->version, "0.2.0");
}

// A ZIP archive holding `file` under `name` (and a read-me beside it).
fs::path zip_holding(const fs::path& folder, const fs::path& file, const std::string& name) {
  // Numbers each archive so calls never overwrite one another: the first call makes
  // "Orvelle_0.2.0-1.zip", the next "...-2.zip".
  static int made = 0;
  const fs::path archive_path = folder / ("Orvelle_0.2.0-" + std::to_string(++made) + ".zip");
  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // The read-me's five bytes come from the literal "notes", so the archive always holds at least
  // one entry.
  zip_source_t* readme = zip_source_buffer(archive, "notes", 5, 0);
  zip_file_add(archive, "README.txt", readme, 0);
  // An empty name gives an archive with only the read-me, which is how a signed archive without a
  // program is made.
  if (!name.empty()) {
    zip_source_t* installer = zip_source_file(archive, file.c_str(), 0, -1);
    zip_file_add(archive, name.c_str(), installer, 0);
  }
  zip_close(archive);
  return archive_path;
}

// Each case offers the same fake installer, or an archive holding it, signed one way, and expects
// the full hand-over to happen.
TEST_F(UpdateService, HandsOverToAVerifiedInstaller) {
  struct Case {
    const char* what;
    fs::path download;
    std::string signature;
  };
  const fs::path archive = zip_holding(files_, installer_, "bin/orvelle");
  const Case cases[] = {
      {"prehashed signature", installer_, key_->sign(installer_)},
      {"legacy signature", installer_, key_->sign(installer_, "", true)},
      {"signed for this version", installer_, key_->sign(installer_, "version:v0.2.0")},
      {"signed for this version among other fields", installer_,
       key_->sign(installer_, "timestamp:1\tversion:0.2.0\tfile:x")},
      {"a ZIP archive holding the installer", archive, key_->sign(archive)},
  };
  // A descriptor this program holds without close-on-exec, as GTK and WebKit leave some: the
  // installer must not get it.
  const int inherited = ::open("/dev/null", O_RDONLY);
  // The fake installer adds "|extra-fds" to its report when it finds a descriptor above the
  // hand-over's, so matching handed_over() also proves this descriptor was not passed on.
  ASSERT_GE(inherited, 0);
  for (const auto& c : cases) {
    offer(c.signature, c.download);
    auto checked = check();
    ASSERT_TRUE(checked.has_value() && checked->has_value()) << c.what;
    auto installed = updater().download_and_install(**checked, {});
    ASSERT_TRUE(installed.has_value()) << c.what << ": " << installed.error().message;
    // Waits up to a minute for the installer's one report line; a missing report gives nullopt and
    // fails the match.
    EXPECT_EQ(installer_report(), handed_over()) << c.what;
    EXPECT_TRUE(no_download_left()) << c.what;
  }
  ::close(inherited);
}

// Flips one byte of a Base64 signature file's given line (0-based) after decoding it.
std::string tamper(const std::string& signature, std::size_t line_index, std::size_t byte) {
  // Decodes the whole signature file and splits it on '\n'; only lines ending in a newline are
  // kept, and each is rejoined with one, so the file must end with a newline.
  std::string file = from_base64(signature);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(file.substr(start, end - start));
  // Flips the lowest bit of the chosen byte of that line's decoded data, then re-encodes it in
  // place: tamper(good, 1, 2) changes the first key-id byte, since bytes 0 and 1 are the
  // algorithm.
  std::string decoded = from_base64(lines[line_index]);
  decoded[byte] ^= 0x01;
  lines[line_index] = to_base64(decoded);
  std::string joined;
  for (const auto& line : lines)
    joined += line + "\n";
  return to_base64(joined);
}

// Replaces the first occurrence of `from` in the decoded signature file; `from` must be present,
// since std::string::replace throws std::out_of_range for the npos position a failed find gives.
std::string replace_line(const std::string& signature, const std::string& from,
                         const std::string& to) {
  std::string file = from_base64(signature);
  file.replace(file.find(from), from.size(), to);
  return to_base64(file);
}

// Every case must pass the check, since a check does not verify the signature, and fail at install
// with no file left and no installer started.
TEST_F(UpdateService, NothingUnverifiedIsWrittenOrStarted) {
  const fs::path other_dir = root_.path() / "other-key";
  fs::create_directories(other_dir);
  const testing::SigningKey other_key(other_dir);
  const fs::path altered = files_ / "altered.AppImage";
  write_file(altered, read_file(installer_) + "x");
  const fs::path script = files_ / "script.sh";
  write_file(script, "#!/bin/sh\necho hello\n");
  const fs::path empty_archive = zip_holding(files_, installer_, "");
  const fs::path windows_setup = files_ / "setup.exe";
  write_file(windows_setup, "MZ\x90 a Windows setup program");
  const fs::path windows_msi = files_ / "setup.msi";
  write_file(windows_msi, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package");
  const fs::path windows_archive = zip_holding(files_, windows_setup, "Orvelle-setup.exe");

  const std::string good = key_->sign(installer_);
  const std::string legacy = key_->sign(installer_, "", true);
  // Line 1 holds the algorithm (2 bytes), key id (8) and signature (64).
  const std::string wrong_algorithm = tamper(good, 1, 1);
  // Byte 2 is the first of the eight key-id bytes.
  const std::string wrong_key_id = tamper(good, 1, 2);
  // Byte 40 lies inside the 64 signature bytes, which start at byte 10.
  const std::string broken_signature = tamper(good, 1, 40);
  const std::string broken_global = tamper(good, 3, 0);
  const std::string good_file = from_base64(good);
  // Everything from "trusted comment: " to the end of the file; the next statement keeps only its
  // first line.
  const std::string comment_line = good_file.substr(good_file.find("\ntrusted comment: ") + 1);
  // The comment is swapped for one naming 0.2.0, the announced version, so only the global
  // signature, which no longer matches it, can reject it.
  const std::string tampered_comment = replace_line(
      good, comment_line.substr(0, comment_line.find('\n')), "trusted comment: version:0.2.0");

  struct Case {
    const char* what;
    fs::path download;
    std::string signature;
    std::string mode = "normal";
    std::string error;
    // The version the feed announces; only the first case announces a newer one (0.3.0) than the
    // download's note.
    std::string announced = "0.2.0";
  };
  const Case cases[] = {
      // The download is version 0.2.0 by its own note; its signature's comment names none.
      {"an older signed release announced as newer", installer_, good, "normal",
       "the update's program is version 0.2.0 but the update endpoint announced version 0.3.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release.",
       "0.3.0"},
      {"a signature of another file", altered, good, "normal", kSignatureMismatch},
      {"a legacy signature of another file", altered, legacy, "normal", kSignatureMismatch},
      {"another key", installer_, other_key.sign(installer_), "normal", kKeyMismatch},
      {"a wrong key id", installer_, wrong_key_id, "normal", kKeyMismatch},
      {"a wrong algorithm", installer_, wrong_algorithm, "normal", kUnexpectedAlgorithm},
      {"a broken signature", installer_, broken_signature, "normal", kSignatureMismatch},
      {"a broken global signature", installer_, broken_global, "normal", kSignatureMismatch},
      {"a tampered trusted comment", installer_, tampered_comment, "normal", kSignatureMismatch},
      {"bad Base64", installer_, "not*base64!", "normal", "Invalid Base64"},
      {"Base64 of something else", installer_, to_base64("hello\nworld\n"), "normal",
       kInvalidEncoding},
      {"signed for another version", installer_, key_->sign(installer_, "version:0.2.1"), "normal",
       "The update was signed for version 0.2.1 but the update endpoint announced version 0.2.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"a download that stops half-way", installer_, good, "truncate", "transfer closed"},
      {"a signed script", script, key_->sign(script), "normal", kInvalidFormat},
      {"a signed archive without a program", empty_archive, key_->sign(empty_archive), "normal",
       kNotInArchive},
      {"a signed Windows setup program", windows_setup, key_->sign(windows_setup), "normal",
       kWindowsSetupProgram},
      {"a signed MSI package", windows_msi, key_->sign(windows_msi), "normal", kWindowsMsiPackage},
      {"a signed archive holding a Windows setup program", windows_archive,
       key_->sign(windows_archive), "normal", kNotInArchive},
  };
  // Both feed and download routes are set per case, so each case's download and signature go
  // together.
  for (const auto& c : cases) {
    serve_feed(feed(c.announced, c.signature));
    serve_download(c.download, c.mode);
    auto checked = check();
    ASSERT_TRUE(checked.has_value() && checked->has_value()) << c.what;
    auto installed = updater().download_and_install(**checked, {});
    ASSERT_FALSE(installed.has_value()) << c.what;
    EXPECT_TRUE(installed.error().message.starts_with(c.error))
        << c.what << "\n  gave: " << installed.error().message;
    EXPECT_TRUE(no_download_left()) << c.what;
  }
  // After all cases, a poll with no wait finds no report: no installer ever started.
  EXPECT_EQ(installer_report(std::chrono::milliseconds(0)), std::nullopt);
}

// The "excess" route sends more bytes than its Content-Length; download() alone, without
// installing, must return exactly the file's bytes.
TEST_F(UpdateService, ADownloadIsExactlyItsContentLength) {
  // Bytes past the announced length are not part of the download: the verified file is.
  offer(key_->sign(installer_), installer_);
  serve_download(installer_, "excess");
  auto checked = check();
  ASSERT_TRUE(checked.has_value() && checked->has_value());
  auto bytes = updater().download(**checked, {});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ(*bytes, read_file(installer_));
}

// With the download route gone the host answers 404, and the whole error message, backticks
// included, is compared.
TEST_F(UpdateService, AFailedDownloadNamesItsStatus) {
  offer(key_->sign(installer_), installer_);
  host_.remove_route(testing::kDownloadPath);
  auto checked = check();
  ASSERT_TRUE(checked.has_value() && checked->has_value());
  auto installed = updater().download_and_install(**checked, {});
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message, "`Download request failed with status: 404 Not Found`");
}

}  // namespace
}  // namespace orvelle::updates
