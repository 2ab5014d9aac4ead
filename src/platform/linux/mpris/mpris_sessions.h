// Media sessions over MPRIS on the D-Bus session bus: every org.mpris.MediaPlayer2.* name is a
// session, whose application id is the rest of the name ("spotify", "vlc",
// "firefox.instance_1_42"). The current session is the player whose playback status changed
// most recently while the manager watched, else the first in the list (players in the order
// they appeared, those already there sorted by name).
//
// Threads and limits (the rest of the contract is in platform/media_sessions.h): the changes the
// manager watches for are applied on the calling thread at each manager call, after one round
// trip to the bus, so an answer reflects every change signalled before the call; nothing runs on
// another thread of this program. Every D-Bus call waits at most kMprisCallTimeout for its
// answer, so a hung player costs at most that per call. Requesting the manager connects to the
// bus and lists the players there. Opening a cover reads a local regular file or a data: URL,
// or downloads an http(s) cover within 5 s; covers larger than 16 MiB are refused.
#pragma once

#include <chrono>
#include <memory>

#include "platform/media_sessions.h"

namespace orvelle::platform::mpris {

// Long enough for a busy player (a browser answers on its UI thread), short enough that a hung
// one costs a poll a few seconds at most.
inline constexpr std::chrono::milliseconds kMprisCallTimeout{1000};

// The manager for the session bus of this process's environment.
Result<std::shared_ptr<MediaSessionManager>> request_session_manager();

}  // namespace orvelle::platform::mpris
