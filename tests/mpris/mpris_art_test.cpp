// Reading covers from the addresses MPRIS players publish: files, data: URLs, and HTTP(S) from a
// loopback server with a throwaway CA.
#include "backends/linux/mpris/art_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "backends/linux/glib_handles.h"
#include "backends/linux/mpris/cover_fetcher.h"
#include "backends/linux/mpris/cover_image.h"
#include "backends/linux/mpris/mpris_values.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_files.h"
#include "util/picture_type.h"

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

// Any readable file of the user's may be named as a cover: one whose first bytes are not a
// picture's is read no further than them.
TEST(ArtReader, ReadsFilesThatAreNoPictureNoFurtherThanTheirFirstBytes) {
  TempDir dir;
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n";
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(100'000, 'p');
  write_file(dir.path() / "id_ed25519", key);
  write_file(dir.path() / "cover", png);
  write_file(dir.path() / "short", "\xff\xd8\xff");
  const auto first = [](const std::string& text) {
    return bytes_of(text.substr(0, kPictureSignatureBytes));
  };
  expect_cases({
      {"a key file", file_url(dir.path() / "id_ed25519"), first(key)},
      {"a picture", file_url(dir.path() / "cover"), bytes_of(png)},
      {"a picture shorter than a signature", file_url(dir.path() / "short"),
       bytes_of("\xff\xd8\xff")},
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

TEST(PlayerText, CutsAtTheLengthNoDisplayNeedsNeverInsideACharacter) {
  constexpr std::size_t kMax = kMaxPlayerTextLength;
  const std::string clef = "\xf0\x9d\x84\x9e";  // four bytes
  std::string clefs;
  for (std::size_t i = 0; i < kMax + 10; ++i)
    clefs += clef;
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Motörhead – ♫", "Motörhead – ♫"},
      {std::string(kMax, 'a'), std::string(kMax, 'a')},
      {std::string(kMax + 1, 'a'), std::string(kMax, 'a')},
      {std::string(20 * 1024 * 1024, 'a'), std::string(kMax, 'a')},
      {clefs, clefs.substr(0, 4 * kMax)},
      // Cut after a character of two bytes that straddles the last byte of a byte-wise cut.
      {"\xc3\xa9" + clefs, "\xc3\xa9" + clefs.substr(0, 4 * (kMax - 1))},
      {std::string(kMax - 1, 'a') + "\xff" + "tail", std::string(kMax - 1, 'a') + "\xEF\xBF\xBD"},
  };
  for (const auto& [text, cut] : cases) {
    SCOPED_TRACE(text.size());
    const std::string got = player_text(text);
    EXPECT_EQ(got, cut);
    EXPECT_TRUE(g_utf8_validate(got.data(), static_cast<gssize>(got.size()), nullptr));
  }
}

// A picture made with GdkPixbuf: noisy pixels make large files.
Bytes picture(int width, int height, bool alpha, bool noisy, const char* type = "png") {
  GObjectRef<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height));
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
  std::uint32_t noise = 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 1664525 + 1013904223;
      for (int c = 0; c < channels; ++c)
        pixels[y * stride + x * channels + c] =
            static_cast<guchar>(noisy ? noise >> (8 * c) : (x + y * c) & 0xff);
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, type, nullptr, nullptr));
  GCharPtr owned(buffer);
  const auto* data = reinterpret_cast<const std::uint8_t*>(owned.get());
  return Bytes(data, data + size);
}

// "png 1600x1067", or "does not decode".
std::string described(const Bytes& bytes) {
  GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!written || !closed || !pixbuf) return "does not decode";
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get());
  GCharPtr name(gdk_pixbuf_format_get_name(format));
  return std::string(name.get()) + " " + std::to_string(gdk_pixbuf_get_width(pixbuf)) + "x" +
         std::to_string(gdk_pixbuf_get_height(pixbuf));
}

// A PNG whose header claims `width` x `height` (with a correct checksum), and no pixels.
Bytes png_header_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes png = picture(1, 1, false, false);
  const auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      png[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  std::uint32_t crc = 0xffffffff;  // over the chunk's type and data: bytes 12 to 28
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
  }
  put(29, ~crc);
  return png;
}

TEST(CoverImage, CoversFarLargerThanShownAreScaledDownTheRestStayAsTheyAre) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool needs_fitting;
    std::string fitted;  // "as it was", "refused", or what the fitted cover is
  };
  const Bytes html(2 * 1024 * 1024, '<');
  const Case cases[] = {
      {"a small cover", picture(64, 64, false, false), false, "as it was"},
      {"a cover as large as shown", picture(1600, 1000, false, false), false, "as it was"},
      {"a wide cover", picture(3000, 2000, false, false), true, "jpeg 1600x1067"},
      {"a tall cover with transparency", picture(1000, 2400, true, false), true, "png 667x1600"},
      {"a JPEG", picture(2400, 2400, false, false, "jpeg"), true, "jpeg 1600x1600"},
      {"more than a MiB within the size", picture(800, 800, false, true), true, "jpeg 800x800"},
      {"no picture", html, false, "as it was"},
      // Its pixels alone would take 40 GB.
      {"a header claiming 100000x100000", png_header_claiming(100'000, 100'000), true, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cover_needs_fitting(c.bytes), c.needs_fitting);
    const auto fitted = fit_cover(c.bytes);
    const std::string got = !fitted              ? "refused"
                            : *fitted == c.bytes ? "as it was"
                                                 : described(*fitted);
    EXPECT_EQ(got, c.fitted);
    // Pixels are what a cover costs the page; bytes only where there are too many of them.
    if (got.starts_with("jpeg") && c.bytes.size() > kMaxCoverBytes) {
      EXPECT_LT(fitted->size(), kMaxCoverBytes);
    }
  }
}

// A local cover that needs scaling is scaled on the fetcher's thread: the caller is told it is
// on its way, and takes it when it is done.
TEST(CoverImage, TheFetcherScalesLocalCoversOffTheCallersThread) {
  TempDir dir;
  const Bytes big = picture(3000, 3000, false, false);
  write_file(dir.path() / "big", std::string(big.begin(), big.end()));
  CoverFetcher fetcher;
  const std::string url = file_url(dir.path() / "big");
  EXPECT_FALSE(fetcher.has(url));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<Result<Bytes>> taken;
  while (!(taken = fetcher.take(url)) && std::chrono::steady_clock::now() < deadline) {
    EXPECT_TRUE(fetcher.has(url));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->has_value()) << taken->error().message;
  EXPECT_EQ(described(**taken), "jpeg 1600x1600");
  EXPECT_FALSE(fetcher.has(url));
}

// A loopback HTTPS and HTTP server for the lifetime of the test.
class ArtServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::istringstream ports(server.read_line().value_or(""));
    ports >> https_port >> http_port;
    ASSERT_GT(https_port, 0) << "the art server did not start";
    trusted.ca_file = (dir.path() / "ca.pem").string();
    // The program's time limit is no measure of a loaded machine, which takes longer than that
    // to move 16 MiB through TLS on loopback; the limit has tests of its own.
    trusted.http_timeout = std::chrono::minutes(5);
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

// The time limit is for the whole download: a server that sends nothing after its headers, and
// one that keeps sending a byte at a time (which no idle time-out would notice), are both given
// up on. Either would keep the download going for a minute.
TEST_F(ArtServerTest, GivesUpOnADownloadThatOutlastsTheTimeLimit) {
  ArtLimits impatient = trusted;
  impatient.http_timeout = std::chrono::seconds(1);
  for (const char* path : {"/stall", "/trickle"}) {
    SCOPED_TRACE(path);
    const auto read = read_art(http(path), impatient);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message.find("timed out"), std::string::npos) << read.error().message;
  }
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
