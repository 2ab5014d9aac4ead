// The page's two native commands, `snapshot` and `control`, their dispatcher, and the page
// settings the page is given in `snapshot` and the "settings" event.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/settings.h"
#include "platform/invoke.h"

namespace orvelle {

struct AppState;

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

// {artwork, settings, track} from the AppState.
nlohmann::json snapshot(AppState& state);

// Hands the transport request named by `action` ("playpause", "next", "previous") to the
// media watcher; any other action is ignored.
void control(AppState& state, std::string_view action);

// The page-command dispatcher: handles "snapshot" and "control", nothing else.
bool invoke_handler(platform::App& app, platform::Invoke& call);

}  // namespace orvelle
