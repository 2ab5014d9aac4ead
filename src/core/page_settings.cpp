/*
 * Builds the page's JSON view of the settings and sends it as the "settings" event. page_colors
 * turns the stored colour text into an integer and falls back to 3.
 */
#include "core/page_settings.h"

#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/shell.h"
#include "util/json_text.h"

namespace orvelle {

int page_colors(std::string_view colors) {
  constexpr int fallback = 3;
  if (colors.starts_with('+')) colors.remove_prefix(1);
  if (colors.empty()) return fallback;
  unsigned value = 0;
  auto [end, error] = std::from_chars(colors.data(), colors.data() + colors.size(), value);
  // Examples: "+2" gives 2. "3x" fails the end check, and "300" exceeds 255. "-1" is refused by
  // the unsigned parse. These last three all give 3.
  if (error != std::errc() || end != colors.data() + colors.size() || value > 255) return fallback;
  return static_cast<int>(value);
}

nlohmann::json page_settings(const Settings& settings) {
  return {{"background", settings.background},
          {"colors", page_colors(settings.colors)},
          {"motion", settings.motion},
          {"showControls", std::getenv("ORVELLE_DEMO_CONTROLS") != nullptr}};
}

void send_page_settings(platform::App& app, const Settings& settings) {
  (void)app.emit("settings", json_text(page_settings(settings)));
}

}  // namespace orvelle
