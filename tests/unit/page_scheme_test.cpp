/*
 * Checks that page assets are stored as Brotli streams keyed by "/name" and are served by
 * `serve_page_asset`, which decodes a stream, picks a content type from the extension and falls
 * back to index pages. The first test compares the embedded table with the `ui` folder on disk,
 * file by file and key by key. The second builds its own table with `compress` to check exact
 * lookups and fallbacks. The third checks that missing keys and broken, cut, padded, oversized or
 * empty streams each give an error.
 */
#include "platform/page_scheme.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "config/page_assets.h"
#include "support/scoped_env.h"

namespace orvelle::platform {
namespace {

// The page files the program is built from, read where the build takes them.
const std::filesystem::path kPageFolder =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "ui";

// Encodes text the way the embedded assets are checked to be encoded, so the tests can build
// tables of their own.
std::vector<std::uint8_t> compress(std::string_view text, int quality = 11) {
  // The buffer is the library's worst-case bound plus 64 bytes. `size` goes in as the capacity and
  // comes back as the number of bytes written.
  std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = stream.size();
  // The window of 22 bits is the one whose first stream byte the embedded-asset test expects.
  const bool ok = BrotliEncoderCompress(quality, 22, BROTLI_MODE_TEXT, text.size(),
                                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                        stream.data()) == BROTLI_TRUE;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
  EXPECT_TRUE(ok);
  stream.resize(size);
  return stream;
}

TEST(EmbeddedPage, ServesEveryFileOfThePageFolderAsWritten) {
  const std::map<std::string, std::string> content_types = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}};
  const PageAssets assets = embedded_page_assets();
  std::set<std::string> on_disk;
  // Only the folder's top level is walked, and every entry is read as a file.
  for (const auto& entry : std::filesystem::directory_iterator(kPageFolder)) {
    const std::string key = "/" + entry.path().filename().string();
    SCOPED_TRACE(key);
    on_disk.insert(key);
    const std::string written = testing::read_file(entry.path());
    const auto stored = assets.find(key);
    ASSERT_NE(stored, assets.end());
    // Only non-empty files are checked for the window byte.
    if (!written.empty()) {
      EXPECT_EQ(stored->second.front(), 0x1b);  // window of 22 bits
    }

    auto response = serve_page_asset(assets, key);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, written);
    const auto type = content_types.find(entry.path().extension().string());
    // An extension missing from the table is served as octet-stream.
    EXPECT_EQ(response->content_type,
              type == content_types.end() ? "application/octet-stream" : type->second);
  }
  std::set<std::string> embedded;
  for (const auto& [key, stream] : assets)
    embedded.insert(key);
  // Comparing whole sets catches both a file that was never embedded and an embedded key with no
  // file.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(on_disk.contains("/index.html"));
}

TEST(PageScheme, FindsTheFileOrFallsBackToAnIndexPage) {
  const PageAssets assets = {
      {"/index.html", compress("<p>root</p>")},
      {"/docs/index.html", compress("<p>docs</p>")},
      {"/style.css", compress("body { margin: 0; }")},
      {"/app.js", compress("renderTrack();")},
      {"/cover.png", compress("not really a png")},
  };
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view content_type;
  };
  // "/docs" and "/docs/" resolve to "/docs/index.html". A missing path, or one differing only in
  // case, gets the root index as text/html. "/cover.png" has no table entry, so it is served as
  // octet-stream.
  const Case cases[] = {
      {"/style.css", "body { margin: 0; }", "text/css"},
      {"/app.js", "renderTrack();", "text/javascript"},
      {"/cover.png", "not really a png", "application/octet-stream"},
      {"/index.html", "<p>root</p>", "text/html"},
      {"/docs", "<p>docs</p>", "text/html"},
      {"/docs/", "<p>docs</p>", "text/html"},
      {"/missing.js", "<p>root</p>", "text/html"},
      {"/", "<p>root</p>", "text/html"},
      {"/STYLE.CSS", "<p>root</p>", "text/html"},  // keys are exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = serve_page_asset(assets, c.path);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->content_type, c.content_type);
  }
}

TEST(PageScheme, FailsWithoutAFileOrOnABrokenStream) {
  const auto valid = compress("console.log('a page script of some length');");
  auto truncated = valid;
  truncated.resize(valid.size() / 2);
  auto trailing = valid;
  // One byte after a complete stream must also fail.
  trailing.push_back(0x00);
  // Zeros compress to almost nothing; decoded they would pass the size bound by one byte.
  const auto oversized = compress(std::string(kMaxPageAssetBytes + 1, '\0'), 0);
  // "/empty.js" holds no bytes at all, unlike an empty file on disk, which is still stored as a
  // stream.
  const PageAssets assets = {
      {"/corrupt.js", {0x1b, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"/truncated.js", truncated},
      {"/trailing.js", trailing},
      {"/oversized.js", oversized},
      {"/empty.js", {}},
  };
  for (const std::string_view path :
       {"/corrupt.js", "/truncated.js", "/trailing.js", "/oversized.js", "/empty.js", "/none.js"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(serve_page_asset(assets, path).has_value());
  }
  // With an empty table, even the root index fallback fails.
  EXPECT_FALSE(serve_page_asset({}, "/index.html").has_value());
}

}  // namespace
}  // namespace orvelle::platform
