// What the audio threads take from whoever starts them: where frames go, where diagnostic lines
// go, and the clock they wait by. The program passes the application's "audio" event, standard
// error and the steady clock; tests pass recorders and a clock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "audio/audio_frame.h"
#include "util/channel.h"

namespace orvelle {

class AudioClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~AudioClock() = default;
  virtual time_point now() = 0;
  // Waits on the switch channel until a value arrives, every sender is gone or `deadline`.
  virtual Received<bool> receive_until(Receiver<bool>& switch_values, time_point deadline) = 0;
};

// The steady clock, waiting on the channel itself.
AudioClock& steady_audio_clock();

// Writes one diagnostic line; may be called from any thread.
using AudioLog = std::function<void(std::string_view line)>;

// Each line on standard error, whole.
void log_to_stderr(std::string_view line);

struct AudioIo {
  // Sends one frame to the page; a failure is the callee's to ignore.
  std::function<void(AudioFrame)> emit;
  AudioLog log;
  AudioClock* clock = &steady_audio_clock();
};

}  // namespace orvelle
