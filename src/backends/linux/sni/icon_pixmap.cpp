/*
 * Decodes the tray icon's PNG through gdk-pixbuf and repacks it, row by row, into the ARGB byte
 * order that StatusNotifierItem's IconPixmap carries.
 */
#include "backends/linux/sni/icon_pixmap.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "backends/linux/png_image.h"

namespace orvelle::platform::sni {

Result<IconPixmap> decode_icon_pixmap(const std::vector<std::uint8_t>& png) {
  auto decoded = decode_png(png);
  if (!decoded) return fail("couldn't read the tray icon image: " + decoded.error().message);
  // An image without an alpha channel gets an opaque one, so every pixel has four samples.
  auto pixbuf = adopt(gdk_pixbuf_add_alpha(decoded->get(), false, 0, 0, 0));
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf.get()) != 4) {
    return fail("couldn't read the tray icon image: not 8-bit RGBA");
  }
  IconPixmap pixmap{.width = gdk_pixbuf_get_width(pixbuf.get()),
                    .height = gdk_pixbuf_get_height(pixbuf.get())};
  // Rows may be padded past width * 4 bytes, so each row starts at y * stride.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  pixmap.argb.reserve(static_cast<std::size_t>(pixmap.width) * pixmap.height * 4);
  for (int y = 0; y < pixmap.height; ++y) {
    const guint8* rgba = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < pixmap.width; ++x, rgba += 4) {
      // RGBA becomes ARGB: a pixel with R 10, G 20, B 30 and A 255 is stored as 255, 10, 20, 30.
      pixmap.argb.insert(pixmap.argb.end(), {rgba[3], rgba[0], rgba[1], rgba[2]});
    }
  }
  return pixmap;
}

}  // namespace orvelle::platform::sni
