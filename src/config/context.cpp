#include "config/context.h"

#include <cstdlib>

#include "config/icons.h"
#include "config/page_assets.h"

namespace orvelle {

platform::RgbColor page_background_color() {
  // 0xRRGGBB, taken from the page's stylesheet when the build is configured.
  constexpr std::uint32_t kColor = ORVELLE_PAGE_BACKGROUND;
  return {.red = static_cast<std::uint8_t>(kColor >> 16),
          .green = static_cast<std::uint8_t>(kColor >> 8),
          .blue = static_cast<std::uint8_t>(kColor)};
}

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
                             .visible_on_all_workspaces = true,
                             .background_color = page_background_color()});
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
  // Read here only: the rest of the program asks the context.
  context.run_mode =
      std::getenv("ORVELLE_DEMO") != nullptr ? platform::RunMode::Demo : platform::RunMode::Normal;
  return context;
}

}  // namespace orvelle
