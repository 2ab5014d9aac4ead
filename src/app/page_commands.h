// The page's two native commands, `snapshot` and `control`, and their dispatcher.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/invoke.h"

namespace orvelle {

struct AppState;

namespace platform {
class App;
}

// {artwork, settings, track} from the AppState.
nlohmann::json snapshot(AppState& state);

// Hands the transport request named by `action` ("playpause", "next", "previous") to the
// media watcher; any other action is ignored.
void control(AppState& state, std::string_view action);

// The page-command dispatcher: handles "snapshot" and "control", nothing else.
bool invoke_handler(platform::App& app, platform::Invoke& call);

}  // namespace orvelle
