// The shell of a build without the desktop backend: the simulated one, headless. No window or
// tray appears, and dialogs are written to the console and taken as OK.
#include "backends/sim/shell_sim.h"
#include "platform/shell.h"

namespace orvelle::platform {

Result<AppHandle> build_app(ShellBuilder builder, Context context) {
  auto app = sim::SimApp::build(std::move(builder), std::move(context),
                                sim::SimOptions{.print_dialogs = true});
  if (!app) return std::unexpected(app.error());
  return AppHandle(std::move(*app));
}

}  // namespace orvelle::platform
