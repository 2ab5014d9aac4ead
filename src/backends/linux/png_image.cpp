/*
 * Decodes PNG bytes into a GdkPixbuf through a loader that accepts only PNG, turning each step's
 * failure into the library's own message.
 */
#include "backends/linux/png_image.h"

namespace orvelle::platform {

Result<GObjectRef<GdkPixbuf>> decode_png(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return fail("it is empty");
  GError* error = nullptr;
  auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", &error));
  if (!loader) return fail(take_message(error));
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error);
  // Closed even after a failed write, which the loader expects before it goes.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  // After a failed write, close gets no error slot, so the write's message is the one reported.
  if (!written || !closed) return fail(take_message(error));
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return fail("no picture in it");
  // The loader owns the pixbuf it hands back and is released on return, so the result must hold
  // its own reference.
  return retain(decoded);
}

}  // namespace orvelle::platform
