#include "app/page_commands.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/page_settings.h"
#include "media/commands.h"
#include "media/track_json.h"
#include "platform/shell.h"
#include "util/json_text.h"

namespace orvelle {

nlohmann::json snapshot(AppState& state) {
  // One lock at a time: artwork, then settings, then track.
  std::optional<Artwork> artwork = state.artwork.get();
  nlohmann::json settings = page_settings(*state.settings.lock());
  std::optional<Track> track = state.track.get();
  // A generic object sorts the keys of the records too.
  return {{"artwork", artwork ? nlohmann::json(to_json_object(*artwork)) : nullptr},
          {"settings", std::move(settings)},
          {"track", track ? nlohmann::json(to_json_object(*track)) : nullptr}};
}

void control(AppState& state, std::string_view action) {
  if (action == "playpause") send_media_command(state, MediaCommand::PlayPause);
  if (action == "next") send_media_command(state, MediaCommand::Next);
  if (action == "previous") send_media_command(state, MediaCommand::Previous);
}

bool invoke_handler(platform::App& app, platform::Invoke& call) {
  const bool is_snapshot = call.command() == "snapshot";
  if (!is_snapshot && call.command() != "control") return false;
  // Arguments are read before the command runs, as for any shell command.
  std::string action;
  if (!is_snapshot) {
    auto argument = call.string_arg("action");
    if (!argument) {
      call.reject(argument.error().message);
      return true;
    }
    action = std::move(*argument);
  }
  auto state = app.state<AppState>();
  if (!state) {
    call.reject(state.error().message);
    return true;
  }
  if (is_snapshot) {
    // Track texts come from other programs and need not be valid UTF-8.
    call.resolve(json_text(snapshot(**state)));
  } else {
    control(**state, action);
    call.resolve("null");
  }
  return true;
}

}  // namespace orvelle
