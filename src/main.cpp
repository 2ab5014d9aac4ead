/*
 * Starts the program by handing run_orvelle the app builder, the context builder and the backends:
 * media sessions through the MPRIS session manager, the windowing opener and the audio host.
 */
#include "config/context.h"
#include "media/session_source.h"
#include "platform/audio_host.h"
#include "platform/linux/mpris/mpris_sessions.h"
#include "platform/shell.h"
#include "platform/win32.h"
#include "shell/backends.h"
#include "shell/startup.h"

int main() {
  return orvelle::run_orvelle(
      orvelle::platform::build_app, orvelle::build_context,
      orvelle::Backends{.session_source = orvelle::session_source_factory(
                            orvelle::platform::mpris::request_session_manager),
                        .open_windowing = orvelle::platform::open_windowing,
                        .audio_host = orvelle::platform::make_audio_host});
}
