#include "platform/shell.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace orvelle::platform {

Result<> check_event(std::string_view event, std::string_view payload_json) {
  const bool valid_name = !event.empty() && std::ranges::all_of(event, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!valid_name) {
    return fail("invalid event name \"" + std::string(event) +
                "\": only letters, digits, '-', '/', ':' and '_' are allowed");
  }
  if (!nlohmann::json::accept(payload_json)) {
    return fail("the payload of event " + std::string(event) + " is not JSON");
  }
  return {};
}

Result<> create_windows_and_set_up(App& app, const SetupHook& setup) {
  auto set_up = [&]() -> Result<> {
    for (const auto& config : app.context().windows) {
      if (!config.create) continue;
      auto builder = app.window_builder(config);
      if (!builder) return std::unexpected(builder.error());
      if (auto window = (*builder)->build(); !window) return std::unexpected(window.error());
    }
    if (setup) return setup(app);
    return {};
  }();
  if (!set_up) {
    const std::string line = "Failed to setup app: " + set_up.error().message + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return set_up;
}

}  // namespace orvelle::platform
