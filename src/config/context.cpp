#include "config/context.h"

namespace orvelle {

platform::Context build_context() {
  platform::Context context;
  context.identity = {.product_name = kProductName,
                      .version = ORVELLE_VERSION,
                      .identifier = kIdentifier,
                      .package_name = "orvelle"};
  // The wallpaper window: created hidden and without any decoration; the desktop refresh
  // sizes, places and shows it.
  context.windows.push_back({.label = kMainWindow,
                             .url = "index.html",
                             .title = kProductName,
                             .width = 1280,
                             .height = 800,
                             .create = true,
                             .visible = false,
                             .focus = false,
                             .decorations = false,
                             .resizable = false,
                             .shadow = false,
                             .skip_taskbar = true,
                             .visible_on_all_workspaces = true});
  context.global_bridge = true;
  return context;
}

}  // namespace orvelle
