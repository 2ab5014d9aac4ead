#include "media/artwork_url.h"

#include <glib.h>

#include <algorithm>
#include <string_view>

namespace orvelle {

namespace {

bool has_at(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin() + at,
                    [](char expected, std::uint8_t byte) {
                      return static_cast<std::uint8_t>(expected) == byte;
                    });
}

std::string_view image_type(std::span<const std::uint8_t> bytes) {
  if (has_at(bytes, 0, "\x89PNG")) return "image/png";
  if (has_at(bytes, 0, "RIFF") && has_at(bytes, 8, "WEBP")) return "image/webp";
  if (has_at(bytes, 0, "GIF")) return "image/gif";
  return "image/jpeg";
}

}  // namespace

std::string artwork_data_url(std::span<const std::uint8_t> bytes) {
  std::string url = "data:";
  url += image_type(bytes);
  url += ";base64,";
  const std::size_t prefix = url.size();
  // GLib encodes straight into the URL, so a large cover is not copied a second time. Its
  // bound for one step from a fresh state plus the closing bytes.
  const std::size_t room = (bytes.size() / 3 + 1) * 4 + 4;
  url.resize_and_overwrite(prefix + room, [&](char* out, std::size_t) {
    gint state = 0;
    gint save = 0;
    gsize written = bytes.empty() ? 0
                                  : g_base64_encode_step(bytes.data(), bytes.size(), FALSE,
                                                         out + prefix, &state, &save);
    written += g_base64_encode_close(FALSE, out + prefix + written, &state, &save);
    return prefix + written;
  });
  return url;
}

}  // namespace orvelle
