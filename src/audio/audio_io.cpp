#include "audio/audio_io.h"

#include <cstdio>
#include <string>

namespace orvelle {

namespace {
class SteadyAudioClock final : public AudioClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  Received<bool> receive_until(Receiver<bool>& switch_values, time_point deadline) override {
    return switch_values.receive_until(deadline);
  }
};
}  // namespace

AudioClock& steady_audio_clock() {
  static SteadyAudioClock clock;
  return clock;
}

void log_to_stderr(std::string_view line) {
  // One write per line, so that lines from the audio and capture threads never interleave.
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

}  // namespace orvelle
