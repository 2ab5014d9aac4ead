#include "config/context.h"
#include "platform/shell.h"
#include "shell/backends.h"
#include "shell/startup.h"

int main() {
  // No media-session source yet: outside demo mode nothing is reported as playing.
  return orvelle::run_orvelle(orvelle::platform::build_app, orvelle::build_context,
                              orvelle::Backends{});
}
