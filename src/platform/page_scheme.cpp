/*
 * Serves a page file built into the program: serve_page_asset finds the asset for a request path
 * through find_asset, inflates its brotli-compressed bytes through decode_brotli, and takes the
 * content type from the key that matched rather than from the path asked for. Lookup falls back
 * from the exact key to the folder's index.html and then to the root index.html. Decoding stops at
 * kMaxPageAssetBytes and fails on truncated, corrupt or trailing input.
 */
#include "platform/page_scheme.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>

namespace orvelle::platform {

namespace {

using BrotliDecoder = std::unique_ptr<BrotliDecoderState, decltype([](BrotliDecoderState* state) {
                                        BrotliDecoderDestroyInstance(state);
                                      })>;

// Returns a pointer into `assets`, valid only while the map is unchanged. Example: "/docs" tries
// "/docs", then "/docs/index.html", then "/index.html"; "/docs/" already ends with a slash, so its
// second try is "/docs/index.html" as well.
const PageAssets::value_type* find_asset(const PageAssets& assets, std::string_view path) {
  if (auto found = assets.find(path); found != assets.end()) return &*found;
  std::string folder_index(path);
  if (!folder_index.ends_with('/')) folder_index += '/';
  folder_index += "index.html";
  if (auto found = assets.find(folder_index); found != assets.end()) return &*found;
  if (auto found = assets.find("/index.html"); found != assets.end()) return &*found;
  return nullptr;
}

// Judged from the matched key, so a request that falls back to an index file is served as
// text/html.
std::string content_type_of(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

Result<std::string> decode_brotli(const std::vector<std::uint8_t>& stream) {
  BrotliDecoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return fail("cannot create a brotli decoder");
  std::string decoded;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // The decoder lowered available_out by what it wrote, so the difference is this round's
    // output.
    const std::size_t produced = chunk.size() - available_out;
    // A corrupt table must not be able to make us allocate without bound.
    if (decoded.size() + produced > kMaxPageAssetBytes) {
      return fail("the page file decodes to more than " + std::to_string(kMaxPageAssetBytes) +
                  " bytes");
    }
    decoded.append(reinterpret_cast<const char*>(chunk.data()), produced);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success with input left over means bytes followed the stream, which are refused rather
        // than ignored.
        if (available_in != 0) return fail("the page file has bytes after its brotli stream");
        return decoded;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The whole file was given at once, so asking for more input means the stream ends early.
        return fail("the page file's brotli stream is truncated");
      case BROTLI_DECODER_RESULT_ERROR:
        return fail(std::string("the page file's brotli stream is corrupt: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

}  // namespace

Result<PageResponse> serve_page_asset(const PageAssets& assets, std::string_view path) {
  const auto* asset = find_asset(assets, path);
  if (!asset) return fail("no page file " + std::string(path));
  auto body = decode_brotli(asset->second);
  if (!body) return fail(std::string(path) + ": " + body.error().message);
  return PageResponse{.content_type = content_type_of(asset->first), .body = std::move(*body)};
}

}  // namespace orvelle::platform
