// Answers the web view's requests on the application's own origin from the page files built
// into the program.
#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "util/result.h"

namespace orvelle::platform {

struct PageResponse {
  std::string content_type;
  std::string body;
};

// Decoded streams larger than this are refused as corrupt: the page files are a few dozen
// kilobytes, and a broken table must not be able to exhaust memory.
inline constexpr std::size_t kMaxPageAssetBytes = 16 * 1024 * 1024;

// Looks `path` up by exact key; when absent, tries `path` + "/index.html" (no doubled slash),
// then "/index.html"; decodes the brotli stream. The content type follows the extension of the
// file served: ".html" "text/html", ".js" "text/javascript", ".css" "text/css", others
// "application/octet-stream". Fails when nothing is found or the stream is corrupt.
Result<PageResponse> serve_page_asset(const PageAssets& assets, std::string_view path);

}  // namespace orvelle::platform
