// Demo mode's stand-in for the analysis: synthetic levels of a 118 beats-per-minute pattern
// (a pulse on each beat in the bass, on each off-beat in the mids, two per beat in the treble),
// slow wobbles per band and a slow swell, emitted about every 33 ms while switched on.
//
// Threads: runs on the audio thread; shares nothing and never touches the AppState.
#pragma once

#include "audio/audio_frame.h"
#include "audio/audio_io.h"
#include "util/channel.h"

namespace orvelle {

// The frame at `t` seconds since the generator started.
AudioFrame demo_frame(float t);

// The thread body: runs until every sender of the switch channel is gone. Nothing is emitted
// while switched off, also not when the switch goes off.
void run_demo_levels(Receiver<bool> switch_values, AudioIo io);

}  // namespace orvelle
