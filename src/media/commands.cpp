/*
 * Hands a transport request to the stored watcher sender, under its lock.
 */
#include "media/commands.h"

#include "core/app_state.h"

namespace orvelle {

void send_media_command(AppState& state, MediaCommand command) {
  auto sender = state.media_commands.lock();
  if (*sender) (*sender)->send(command);
}

}  // namespace orvelle
