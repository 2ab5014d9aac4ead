// The audio thread: the analysis, or the demo level generator in demo mode. It runs on a thread
// of the WorkerThreads in the shell's state registry, so it ends with the application: stopping
// drops the switch sender stored in the AppState, which ends the thread's wait at once (the
// thread drops its capture on the way out).
#pragma once

#include <string_view>

#include "platform/audio_host.h"
#include "util/result.h"

namespace orvelle {

namespace platform {
class App;
}

// The audio thread's name among the application's worker threads.
inline constexpr std::string_view kAudioWorker = "the audio thread";

// Main thread. Creates the switch channel, starts run_demo_levels (in demo mode) or
// run_analysis over `make_host` with its receiving end, then stores the sending end in the
// AppState's audio_control. Fails when it already runs or cannot be started.
Result<> start_audio_thread(platform::App& app, platform::AudioHostFactory make_host);

}  // namespace orvelle
