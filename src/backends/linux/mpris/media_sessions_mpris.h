// Media sessions over MPRIS on the D-Bus session bus: every org.mpris.MediaPlayer2.* name is a
// session (but playerctld's, a proxy that republishes another player), whose application id is
// the rest of the name ("spotify", "vlc", "firefox.instance_1_42") and whose Identity and
// DesktopEntry are read once. The current session is the player that began to play last and
// still plays, else the first that plays, else the one paused last, else the first in the list
// (players in the order they appeared, those already there sorted by name); within each of these,
// a player that answers comes before one that did not, so a player that hangs while it plays hides
// no other. A player that did not play at its last GetAll and has signalled nothing since (no
// PropertiesChanged of its Player interface, no Seeked, no new owner) is not asked again: its
// sessions reuse that answer. The position's stamp is when its value last changed, or the player
// last seeked, changed state or changed track.
//
// request_media_session_manager() gives the manager for the session bus of this process's
// environment.
//
// Threads and limits (the rest of the contract is in platform/media_sessions.h): the changes the
// manager watches for are applied on the calling thread at each manager call, after one round
// trip to the bus, so an answer reflects every change signalled before the call; sessions()
// asked right after a current_session() that succeeded reuses that call's round trip instead of
// making its own. Nothing runs on another thread of this program. With no player known the call
// makes no round trip: a player that appeared a moment before it may be listed only by a later
// call. At that round trip the manager asks every player whose answer it needs (one GetAll each,
// and the root interface's once per player) all at once, and waits for their answers together for
// at most kMprisCallTimeout: its sessions read those answers, so a manager call costs at most that
// however many players hang. A player that did not answer in time is not waited for again until
// it gets a new owner or at last answers a question it was asked (heard for kLateAnswerWindow): a
// signal of it has it asked once more, one question at a time, with nobody waiting for the answer,
// which has it waited for again from the next call on. Meanwhile its sessions say that it did not
// answer without asking it, and a transport request is sent to it without waiting for an answer.
// A call that waits gives way (give_way_when) as soon as that is wanted: its questions stay open
// for the next call, which waits for them only for what is left of their kMprisCallTimeout, and
// until they are answered the players asked read as not answering. Every other D-Bus call waits at
// most kMprisCallTimeout for its answer. Requesting the manager connects to the bus and lists the
// players there. Opening a cover reads a local regular file or a data: URL at once; an http(s)
// cover is downloaded on a thread of the manager's (within 5 s, one download at a time, the latest
// address asked for next) and is null until a later session finds it finished, and so is a local
// cover far larger than the page shows it, made smaller on that thread (cover_image.h). Covers
// larger than 16 MiB are refused; texts are cut (mpris_values.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/media_sessions.h"

namespace orvelle::platform::mpris {

// Long enough for a busy player (a browser answers on its UI thread), short enough that players
// that hang cost a poll a second at most.
inline constexpr std::chrono::milliseconds kMprisCallTimeout{1000};
// How long a question that a player did not answer in time stays open: an answer within it says
// that the player answers again.
inline constexpr std::chrono::milliseconds kLateAnswerWindow{30'000};
// A message larger than this (a peer's title of megabytes) has the manager go on over a new
// connection: GDBus keeps a connection's read buffer as large as its largest message.
inline constexpr std::size_t kHugeMessageBytes = 4 * 1024 * 1024;

}  // namespace orvelle::platform::mpris
