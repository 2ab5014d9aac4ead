// Start at login: an entry named after the product that starts the running executable with no
// arguments. Main thread or any thread; each call may fail with a text.
#pragma once

#include "util/result.h"

namespace orvelle::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<> enable() = 0;
  virtual Result<> disable() = 0;
};

}  // namespace orvelle::platform
