// The sending side of the transport channel: the tray, the shortcuts and the page's control
// command hand their requests to the media watcher through it.
#pragma once

#include "core/track.h"

namespace orvelle {

struct AppState;

// Never blocks. Dropped silently when no watcher has stored its sender yet or it has gone.
void send_media_command(AppState& state, MediaCommand command);

}  // namespace orvelle
