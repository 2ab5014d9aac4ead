// The windowing layer of the headless run: a simulated desktop with its shell.
#include "backends/sim/win32_sim.h"

namespace orvelle::platform {

Result<std::shared_ptr<Win32>> open_windowing() {
  auto desktop = std::make_shared<sim::SimDesktop>();
  desktop->add_shell();
  return std::shared_ptr<Win32>(std::move(desktop));
}

}  // namespace orvelle::platform
