// The owner of the audio thread (the analysis, or the demo level generator in demo mode).
// Start-up keeps it in the shell's state registry, so the thread ends with the application:
// stopping drops the switch sender stored in the AppState, which ends the thread's wait at
// once, and then waits for the thread (which drops its capture on the way out).
//
// Threads: start and stop on the main thread (stop also from wherever the application goes).
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio_host.h"
#include "util/result.h"

namespace orvelle {

namespace platform {
class App;
}
struct AppState;

class AudioThread {
 public:
  AudioThread() = default;
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;
  ~AudioThread() { stop(); }

  // Creates the switch channel, starts run_demo_levels (ORVELLE_DEMO present) or run_analysis
  // over `make_host` with its receiving end, then stores the sending end in the AppState's
  // audio_control. Fails when the thread cannot be started.
  Result<> start(platform::App& app, platform::AudioHostFactory make_host);

  // Ends the thread and waits for it; nothing when none runs. Called on the audio thread itself
  // (it let the application go last), the thread is waited for when the process exits.
  void stop();

 private:
  std::mutex mutex_;
  std::shared_ptr<AppState> state_;
  std::jthread thread_;
};

// Starts the audio thread of the application's AudioThread.
Result<> start_audio_thread(platform::App& app, platform::AudioHostFactory make_host);

}  // namespace orvelle
