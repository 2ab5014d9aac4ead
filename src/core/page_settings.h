// The page's view of the settings: what the page is given in `snapshot` and the "settings"
// event, sent both by the page commands and by whatever changes a setting.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/settings.h"

namespace orvelle {

namespace platform {
class App;
}

// The stored colour count as the page's integer: an optional "+" and decimal digits up to 255;
// 3 for anything else.
int page_colors(std::string_view colors);

// {background, colors, motion, showControls}; showControls follows ORVELLE_DEMO_CONTROLS.
nlohmann::json page_settings(const Settings& settings);

// Sends page_settings(settings) to the page as the "settings" event.
void send_page_settings(platform::App& app, const Settings& settings);

}  // namespace orvelle
