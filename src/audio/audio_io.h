// What the audio threads take from whoever starts them: where frames go, where diagnostic lines
// go, and the clock they wait by. The program passes the application's "audio" event, standard
// error and the real clock; tests pass recorders and a clock of their own.
#pragma once

#include <functional>
#include <string_view>

#include "audio/audio_frame.h"
#include "util/clock.h"

namespace orvelle {

// Writes one diagnostic line; may be called from any thread.
using AudioLog = std::function<void(std::string_view line)>;

// Each line on standard error, whole.
void log_to_stderr(std::string_view line);

struct AudioIo {
  // Sends one frame to the page; a failure is the callee's to ignore.
  std::function<void(AudioFrame)> emit;
  AudioLog log;
  Clock* clock = &real_clock();
};

}  // namespace orvelle
