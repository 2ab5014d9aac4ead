#include "media/artwork_url.h"

#include <glib.h>

#include "util/picture_type.h"

namespace orvelle {

std::optional<std::string> artwork_data_url(std::span<const std::uint8_t> bytes) {
  const auto type = picture_type(bytes);
  if (!type) return std::nullopt;
  std::string url = "data:";
  url += mime_type(*type);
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
