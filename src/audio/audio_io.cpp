#include "audio/audio_io.h"

#include <cstdio>
#include <string>

namespace orvelle {

void log_to_stderr(std::string_view line) {
  // One write per line, so that lines from the audio and capture threads never interleave.
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

}  // namespace orvelle
