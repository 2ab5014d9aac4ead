/*
 * Turns a cover address into its bytes: read_art chooses by scheme between reading a local file,
 * decoding a data: URL and fetching over HTTP(S), and each path refuses results over max_bytes.
 * File reads accept only the local host and regular files, and they stop after the signature bytes
 * when those are not a picture's. A fetch first passes its address through art_fetch_url, so a
 * known page address is fetched from its image address instead.
 */
#include "backends/linux/mpris/art_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "backends/linux/gdbus_handles.h"
#include "backends/linux/unique_fd.h"
#include "net/http.h"
#include "util/picture_type.h"

namespace orvelle::platform::mpris {
namespace {

using Bytes = std::vector<std::uint8_t>;

// g_filename_from_uri yields the path and any host; a URI without a host, or with the host
// localhost, counts as local.
Result<Bytes> read_file(const std::string& url, std::size_t max_bytes) {
  GError* error = nullptr;
  gchar* host = nullptr;
  GCharPtr path(g_filename_from_uri(url.c_str(), &host, &error));
  GCharPtr host_owner(host);
  if (!path) return fail(take_message(error));
  if (host && std::strcmp(host, "localhost") != 0) return fail("a file on another host");
  // Non-blocking, so that opening a FIFO does not wait for a writer; only regular files are read.
  linux_backend::UniqueFd fd(::open(path.get(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(std::string("cannot open the cover: ") + std::strerror(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail("cannot examine the cover");
  if (!S_ISREG(status.st_mode)) return fail("the cover is not a regular file");
  // A first size check against fstat, before anything is read; the loop checks again because the
  // file can grow.
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) return fail("the cover is too big");
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  std::array<std::uint8_t, 64 * 1024> chunk{};
  // The first bytes alone, until they tell a picture: any other file of the user's (a key, a
  // document) is read no further, and those bytes are no cover to whoever looks at them.
  bool told = false;
  for (;;) {
    // Until the signature is complete, only its missing bytes are asked for. For example, if a
    // first read returned 3 bytes, the next one asks for the signature's size minus 3, so nothing
    // past the signature is read before picture_type judges it.
    const std::size_t wanted = told ? chunk.size() : kPictureSignatureBytes - bytes.size();
    const ssize_t got = ::read(fd.get(), chunk.data(), wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string("cannot read the cover: ") + std::strerror(errno));
    // At end of file. A file shorter than the signature also ends here, and its few bytes are
    // returned without picture_type having judged them.
    if (got == 0) break;
    if (!told) {
      bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
      told = bytes.size() == kPictureSignatureBytes;
      // This is a success that carries just the signature bytes, not a failure; the caller gets
      // bytes that are not a picture.
      if (told && !picture_type(bytes)) return bytes;
      continue;
    }
    // The file may have grown since it was examined.
    if (bytes.size() + static_cast<std::size_t>(got) > max_bytes) {
      return fail("the cover is too big");
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  return bytes;
}

// data:[<media type>][;base64],<data>
Result<Bytes> decode_data_url(const std::string& url, std::size_t max_bytes) {
  const auto comma = url.find(',');
  if (comma == std::string::npos) return fail("a data: URL without data");
  // The header is everything before the first comma, so the payload may contain further commas.
  std::string_view header = std::string_view(url).substr(0, comma);
  const std::string_view payload = std::string_view(url).substr(comma + 1);
  constexpr std::string_view kBase64 = ";base64";
  const bool base64 = header.size() >= kBase64.size() &&
                      g_ascii_strncasecmp(header.data() + header.size() - kBase64.size(),
                                          kBase64.data(), kBase64.size()) == 0;
  // Escaped or Base64 text takes at most three characters a byte, so a payload this long can be
  // refused before it is decoded.
  if (payload.size() / 3 > max_bytes + 1) return fail("the cover is too big");
  GError* error = nullptr;
  // Percent-escapes are undone first, and the Base64 text, if any, is decoded after that.
  GBytesRef unescaped(
      g_uri_unescape_bytes(payload.data(), static_cast<gssize>(payload.size()), nullptr, &error));
  if (!unescaped) return fail(take_message(error));
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(unescaped.get(), &size));
  Bytes bytes;
  if (base64) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    gsize decoded_size = 0;
    GCharPtr decoded(reinterpret_cast<gchar*>(g_base64_decode(text.c_str(), &decoded_size)));
    const auto* decoded_bytes = reinterpret_cast<const std::uint8_t*>(decoded.get());
    bytes.assign(decoded_bytes, decoded_bytes + decoded_size);
  } else {
    bytes.assign(data, data + size);
  }
  // The early length check is loose. With max_bytes 10, a 33-character payload gives 33 / 3 = 11,
  // which is not over 11, so it passes that check and is judged here by its decoded size.
  if (bytes.size() > max_bytes) return fail("the cover is too big");
  return bytes;
}

Result<Bytes> fetch(const std::string& url, const ArtLimits& limits) {
  // The body is capped at max_bytes and the download is cancelled once the stop token is
  // triggered. Plain http is allowed because read_art sends http: addresses here too.
  const net::HttpClient client("Orvelle", limits.ca_file);
  auto response = client.get({.url = art_fetch_url(url),
                              .accept = "*/*",
                              .max_body_bytes = limits.max_bytes,
                              .too_large_message = "the cover is too big",
                              .cancelled = [&stop = limits.stop] { return stop.stop_requested(); },
                              .deadline = limits.http_timeout,
                              .allow_plain_http = true});
  if (!response) return fail("cannot download the cover: " + response.error().message);
  // Any status outside 2xx fails, even when a body came back.
  if (response->status < 200 || response->status > 299) {
    return fail("cannot download the cover: " + net::status_text(response->status));
  }
  return Bytes(response->body.begin(), response->body.end());
}

}  // namespace

std::string art_fetch_url(const std::string& url) {
  GUriRef uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return url;
  const std::string_view scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if ((scheme != "http" && scheme != "https") || !host ||
      g_ascii_strcasecmp(host, "open.spotify.com") != 0) {
    return url;
  }
  constexpr std::string_view kImage = "/image/";
  const std::string_view path = g_uri_get_path(uri.get());
  if (!path.starts_with(kImage)) return url;
  const std::string_view id = path.substr(kImage.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return url;
  return "https://i.scdn.co/image/" + std::string(id);
}

Result<std::vector<std::uint8_t>> read_art(const std::string& url, const ArtLimits& limits) {
  // Fails for text that has no valid scheme. Schemes are compared without regard to case.
  GCharPtr scheme(g_uri_parse_scheme(url.c_str()));
  if (!scheme) return fail("not a URL");
  if (g_ascii_strcasecmp(scheme.get(), "file") == 0) return read_file(url, limits.max_bytes);
  if (g_ascii_strcasecmp(scheme.get(), "data") == 0) return decode_data_url(url, limits.max_bytes);
  if (g_ascii_strcasecmp(scheme.get(), "http") == 0 ||
      g_ascii_strcasecmp(scheme.get(), "https") == 0) {
    return fetch(url, limits);
  }
  return fail(std::string("covers are not read from ") + scheme.get() + " addresses");
}

}  // namespace orvelle::platform::mpris
