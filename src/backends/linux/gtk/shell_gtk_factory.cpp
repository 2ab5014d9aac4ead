// The desktop backend of this build: GTK 3 + WebKitGTK on X11.
#include "backends/linux/gtk/shell_gtk.h"
#include "platform/shell.h"

namespace orvelle::platform {

Result<AppHandle> build_app(ShellBuilder builder, Context context) {
  auto app = gtk::GtkApp::build(std::move(builder), std::move(context));
  if (!app) return std::unexpected(app.error());
  return AppHandle(std::move(*app));
}

}  // namespace orvelle::platform
