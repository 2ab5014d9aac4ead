#include "config/context.h"
#include "platform/audio_host.h"
#include "platform/shell.h"
#include "shell/backends.h"
#include "shell/startup.h"

int main() {
  return orvelle::run_orvelle(orvelle::platform::build_app, orvelle::build_context,
                              orvelle::Backends{.audio_host = orvelle::platform::make_audio_host});
}
