#include "config/context.h"

#include "config/page_assets.h"
#include "config/icons.h"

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
  // The page only subscribes to events; its own commands (snapshot, control) need no grant,
  // and none of the services' commands is granted.
  context.grants.push_back({.window_label = kMainWindow,
                            .group = "event",
                            .commands = {"emit", "emit_to", "listen", "unlisten"}});
  // Both come from the build configuration, which refuses a feed address that is not HTTPS.
  context.updater = {.endpoints = {ORVELLE_UPDATE_ENDPOINT},
                     .pubkey = ORVELLE_UPDATE_PUBKEY,
                     .install_mode = "passive"};
  context.page_assets = embedded_page_assets();
  context.default_window_icon_png = default_window_icon_png();
  return context;
}

}  // namespace orvelle
