#include "backends/linux/mpris/cover_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "backends/linux/glib_handles.h"
#include "util/picture_type.h"

namespace orvelle::platform::mpris {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A JPEG's size follows its metadata blocks, which may be large: the header is looked for in
// steps, and the look stops as soon as the size is known.
constexpr std::size_t kHeaderStep = 16 * 1024;

struct Size {
  int width = 0;
  int height = 0;
};

const char* loader_type(PictureType type) {
  switch (type) {
    case PictureType::Png:
      return "png";
    case PictureType::Jpeg:
      return "jpeg";
    case PictureType::Gif:
      return "gif";
    case PictureType::Webp:
      return "webp";
    case PictureType::Bmp:
      return "bmp";
  }
  return "";
}

// What the loader's size-prepared handler learns and decides.
struct Sizing {
  std::optional<Size> original;
  bool probe_only = false;  // stop at the size: no pixel is decoded
  bool too_many_pixels = false;
};

bool too_many_pixels(const Size& size) {
  return static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) >
         kMaxCoverPixels;
}

Size fitted(const Size& size) {
  const int longest = std::max(size.width, size.height);
  if (longest <= kMaxCoverSide) return size;
  const double scale = static_cast<double>(kMaxCoverSide) / longest;
  return {std::max(1, static_cast<int>(std::lround(size.width * scale))),
          std::max(1, static_cast<int>(std::lround(size.height * scale)))};
}

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto& sizing = *static_cast<Sizing*>(data);
  sizing.original = Size{width, height};
  sizing.too_many_pixels = too_many_pixels(*sizing.original);
  // A size of nothing makes the loaders stop before they set aside room for the pixels.
  if (sizing.probe_only || sizing.too_many_pixels) {
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  const Size target = fitted(*sizing.original);
  gdk_pixbuf_loader_set_size(loader, target.width, target.height);
}

struct Loader {
  GObjectRef<GdkPixbufLoader> loader;
  Sizing sizing;
};

std::unique_ptr<Loader> open_loader(PictureType type, bool probe_only) {
  GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(loader_type(type), nullptr));
  if (!loader) return nullptr;  // no loader for this type here
  auto opened = std::make_unique<Loader>(Loader{std::move(loader), {.probe_only = probe_only}});
  g_signal_connect(opened->loader.get(), "size-prepared", G_CALLBACK(on_size_prepared),
                   &opened->sizing);
  return opened;
}

// The loader must be closed before it goes, also after a failed or abandoned write.
bool close_loader(Loader& loader, bool written) {
  GError* error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.loader.get(), written ? &error : nullptr);
  g_clear_error(&error);
  return written && closed;
}

// The size the picture's header gives, without decoding its pixels.
std::optional<Size> header_size(PictureType type, std::span<const std::uint8_t> bytes) {
  auto loader = open_loader(type, true);
  if (!loader) return std::nullopt;
  const std::size_t end = bytes.size();
  for (std::size_t at = 0; at < end && !loader->sizing.original; at += kHeaderStep) {
    const std::size_t count = std::min(kHeaderStep, end - at);
    if (!gdk_pixbuf_loader_write(loader->loader.get(), bytes.data() + at, count, nullptr)) break;
  }
  close_loader(*loader, false);
  return loader->sizing.original;
}

Result<Bytes> encoded(GdkPixbuf* pixbuf) {
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = alpha
                         ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)
                         : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error,
                                                     "quality", "90", nullptr);
  GCharPtr owned(buffer);
  if (!saved) return fail(take_message(error));
  const auto* data = reinterpret_cast<const std::uint8_t*>(owned.get());
  return Bytes(data, data + size);
}

}  // namespace

bool cover_needs_fitting(std::span<const std::uint8_t> bytes) {
  const auto type = picture_type(bytes);
  if (!type) return false;
  if (bytes.size() > kMaxCoverBytes) return true;
  // One that no decoder here reads (a type without one, a broken header) could not be made
  // smaller either: it goes as it is, and the page shows it or shows none.
  const auto size = header_size(*type, bytes);
  return size && std::max(size->width, size->height) > kMaxCoverSide;
}

Result<std::vector<std::uint8_t>> fit_cover(std::vector<std::uint8_t> bytes) {
  const auto type = picture_type(bytes);
  if (!type || !cover_needs_fitting(bytes)) return bytes;
  const auto cannot_decode = [&](const std::string& why) -> Result<Bytes> {
    if (bytes.size() > kMaxCoverBytes) return fail("a cover too large to send: " + why);
    return std::move(bytes);  // small enough as it is; the page may well show it
  };
  auto loader = open_loader(*type, false);
  if (!loader) return cannot_decode("no decoder for its type");
  GError* error = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader->loader.get(), bytes.data(), bytes.size(), &error);
  g_clear_error(&error);
  const bool complete = close_loader(*loader, written);
  if (loader->sizing.too_many_pixels) return fail("a cover of too many pixels");
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader->loader.get());
  if (!complete || !pixbuf) return cannot_decode("it does not decode");
  auto smaller = encoded(pixbuf);
  if (!smaller) return cannot_decode(smaller.error().message);
  // Within the size already, and smaller as it was: it stays as it was.
  const bool fits =
      loader->sizing.original &&
      std::max(loader->sizing.original->width, loader->sizing.original->height) <= kMaxCoverSide;
  if (fits && bytes.size() <= smaller->size()) return bytes;
  return smaller;
}

}  // namespace orvelle::platform::mpris
