#include "platform/shell.h"

#include <cstdio>
#include <string>

namespace orvelle::platform {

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
