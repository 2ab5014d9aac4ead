// Reading covers from the addresses MPRIS players publish: files, data: URLs, and HTTP(S) from a
// loopback server with a throwaway CA.
#include "backends/linux/mpris/art_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "backends/linux/mpris/cover_fetcher.h"
#include "backends/linux/mpris/mpris_values.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace orvelle::platform::mpris {
namespace {

namespace fs = std::filesystem;
using orvelle::testing::bytes_of;
using orvelle::testing::ChildProcess;
using orvelle::testing::file_url;
using orvelle::testing::TempDir;
using orvelle::testing::write_file;
using Bytes = std::vector<std::uint8_t>;

struct ArtCase {
  const char* name;
  std::string url;
  std::optional<Bytes> bytes;  // none: a failure
  std::size_t max_bytes = ArtLimits{}.max_bytes;
};

void expect_cases(const std::vector<ArtCase>& cases, ArtLimits limits = {}) {
  for (const ArtCase& c : cases) {
    SCOPED_TRACE(c.name);
    limits.max_bytes = c.max_bytes;
    const auto read = read_art(c.url, limits);
    if (c.bytes) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, *c.bytes);
    } else {
      EXPECT_FALSE(read.has_value());
    }
  }
}

TEST(ArtReader, ReadsRegularFilesOnly) {
  TempDir dir;
  const fs::path cover = dir.path() / "cover";
  write_file(cover, "12345678");
  write_file(dir.path() / "my cover #1", "spaced");
  fs::create_symlink(cover, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "fifo", dir.path() / "fifo-link");
  const fs::path sparse = dir.path() / "sparse";
  const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
  ::close(fd);

  expect_cases({
      {"a file", file_url(cover), bytes_of("12345678")},
      {"a file of exactly the limit", file_url(cover), bytes_of("12345678"), 8},
      {"a file over the limit", file_url(cover), std::nullopt, 7},
      {"an escaped name", file_url(dir.path() / "my cover #1"), bytes_of("spaced")},
      {"on localhost", "file://localhost" + cover.string(), bytes_of("12345678")},
      {"a link to a file", file_url(dir.path() / "link"), bytes_of("12345678")},
      {"an empty file", file_url(dir.path() / "empty"), std::nullopt},
      {"on another host", "file://elsewhere" + cover.string(), std::nullopt},
      {"a missing file", file_url(dir.path() / "missing"), std::nullopt},
      {"a folder", file_url(dir.path()), std::nullopt},
      {"a FIFO without a writer", file_url(dir.path() / "fifo"), std::nullopt},
      {"a link to a FIFO", file_url(dir.path() / "fifo-link"), std::nullopt},
      {"a device", "file:///dev/zero", std::nullopt},
      {"an 8 GiB sparse file", file_url(sparse), std::nullopt},
      {"a relative file address", "file:cover", std::nullopt},
  });
}

TEST(ArtReader, EmptyFilesReadAsNoBytes) {
  TempDir dir;
  write_file(dir.path() / "empty", "");
  const auto read = read_art(file_url(dir.path() / "empty"), {});
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

TEST(ArtReader, DecodesDataUrls) {
  expect_cases({
      {"base64",
       "data:image/png;base64,iVBORw0KGgo=", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}},
      {"base64 in capitals", "data:image/png;BASE64,QUJD", bytes_of("ABC")},
      {"base64 without a media type", "data:;base64,QUJD", bytes_of("ABC")},
      {"escaped bytes", "data:,a%20b%FF", Bytes{'a', ' ', 'b', 0xff}},
      {"exactly the limit", "data:;base64,QUJD", bytes_of("ABC"), 3},
      {"over the limit", "data:;base64,QUJDRA==", std::nullopt, 3},
      {"far over the limit", "data:," + std::string(100, 'x'), std::nullopt, 3},
      {"no data", "data:image/png;base64", std::nullopt},
      {"a broken escape", "data:,%zz", std::nullopt},
  });
}

TEST(ArtReader, RefusesOtherAddresses) {
  expect_cases({
      {"ftp", "ftp://127.0.0.1/cover.png", std::nullopt},
      {"no scheme", "/tmp/cover.png", std::nullopt},
      {"empty", "", std::nullopt},
  });
}

TEST(ArtFetchUrl, ServesStreamingClientPagesFromTheImageHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://open.spotify.com/image/ab67616d0000b273",
       "https://i.scdn.co/image/ab67616d0000b273"},
      {"http://open.spotify.com/image/abc", "https://i.scdn.co/image/abc"},
      {"https://OPEN.Spotify.com/image/abc?size=640", "https://i.scdn.co/image/abc"},
      {"https://open.spotify.com/image/", "https://open.spotify.com/image/"},
      {"https://open.spotify.com/image/a/b", "https://open.spotify.com/image/a/b"},
      {"https://open.spotify.com/track/abc", "https://open.spotify.com/track/abc"},
      {"https://open.spotify.com.example.org/image/abc",
       "https://open.spotify.com.example.org/image/abc"},
      {"https://i.scdn.co/image/abc", "https://i.scdn.co/image/abc"},
      {"file:///open.spotify.com/image/abc", "file:///open.spotify.com/image/abc"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, fetched] : cases)
    EXPECT_EQ(art_fetch_url(url), fetched) << url;
}

TEST(RepairedUtf8, ReplacesInvalidSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"Motörhead – ♫", "Motörhead – ♫"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},  // one for each byte
      {std::string("nul\0byte", 8), std::string("nul\xEF\xBF\xBD"
                                                "byte")},
  };
  for (const auto& [text, repaired] : cases)
    EXPECT_EQ(repaired_utf8(text), repaired) << text;
}

// A loopback HTTPS and HTTP server for the lifetime of the test.
class ArtServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::istringstream ports(server.read_line().value_or(""));
    ports >> https_port >> http_port;
    ASSERT_GT(https_port, 0) << "the art server did not start";
    trusted.ca_file = (dir.path() / "ca.pem").string();
  }
  std::string https(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(https_port) + std::string(path);
  }
  std::string http(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(http_port) + std::string(path);
  }

  TempDir dir;
  ChildProcess server{{ORVELLE_TEST_PYTHON, std::string(ORVELLE_TEST_SCRIPTS) + "/art_server.py",
                       dir.path().string()}};
  int https_port = 0;
  int http_port = 0;
  ArtLimits trusted;
};

TEST_F(ArtServerTest, DownloadsWithinTheLimits) {
  const Bytes cover = bytes_of("\x89PNG served cover");
  const std::size_t cap = ArtLimits{}.max_bytes;
  expect_cases(
      {
          {"https", https("/cover"), cover},
          {"http", http("/cover"), cover},
          {"following a redirect", https("/redirect"), cover},
          {"exactly 16 MiB", https("/exact"), Bytes(cap, 0xff)},
          {"16 MiB and a byte, announced", https("/big"), std::nullopt},
          {"16 MiB and a byte, unannounced", https("/big-unannounced"), std::nullopt},
          {"not found", https("/missing"), std::nullopt},
          {"redirected to a file", https("/redirect-file"), std::nullopt},
      },
      trusted);
}

TEST_F(ArtServerTest, ChecksTheCertificate) {
  // The system's CAs do not know the throwaway one.
  EXPECT_FALSE(read_art(https("/cover"), ArtLimits{}).has_value());
  EXPECT_TRUE(read_art(https("/cover"), trusted).has_value());
}

TEST_F(ArtServerTest, GivesUpOnAServerThatStalls) {
  ArtLimits impatient = trusted;
  impatient.http_timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(read_art(https("/stall"), impatient).has_value());
}

// The fetcher keeps a finished cover until it is asked for while other addresses are downloaded,
// so that callers asking for covers in turn each get theirs from one download; it keeps two, so
// that covers nobody asks for again are not all held.
TEST_F(ArtServerTest, TheFetcherKeepsFinishedCoversUntilTheyAreTaken) {
  CoverFetcher fetcher(trusted);
  const auto named = [&](const char* name) { return http("/named/") + name; };
  // The fetcher says nothing when a download ends: its callers ask again, as each pass does.
  const auto take_when_done = [&](const char* name) -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto taken = fetcher.take(named(name))) {
        return *taken ? std::string(taken->value().begin(), taken->value().end()) : "failed";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "never";
  };
  const auto taken_now = [&](const char* name) -> std::string {
    auto taken = fetcher.take(named(name));
    if (!taken) return "not yet";
    return *taken ? std::string(taken->value().begin(), taken->value().end()) : "failed";
  };

  // A is downloaded, then B: A waits while B is asked for.
  EXPECT_EQ(taken_now("A"), "not yet");
  EXPECT_EQ(server.read_line(), "sent A");
  EXPECT_EQ(taken_now("B"), "not yet");
  EXPECT_EQ(take_when_done("B"), "B");
  EXPECT_EQ(server.read_line(), "sent B");
  EXPECT_EQ(taken_now("A"), "A");
  EXPECT_EQ(taken_now("A"), "not yet");  // handed out once: asked again, it is fetched again
  EXPECT_EQ(take_when_done("A"), "A");
  EXPECT_EQ(server.read_line(), "sent A");

  // C, D and E finish in turn, none taken till the last: the oldest, C, is let go.
  EXPECT_EQ(taken_now("C"), "not yet");
  EXPECT_EQ(server.read_line(), "sent C");
  EXPECT_EQ(taken_now("D"), "not yet");
  EXPECT_EQ(server.read_line(), "sent D");
  EXPECT_EQ(take_when_done("E"), "E");
  EXPECT_EQ(server.read_line(), "sent E");
  EXPECT_EQ(taken_now("D"), "D");
  EXPECT_EQ(take_when_done("C"), "C");
  EXPECT_EQ(server.read_line(), "sent C");
}

}  // namespace
}  // namespace orvelle::platform::mpris
