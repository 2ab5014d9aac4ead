// The backends main() picks for this build and hands to start-up.
#pragma once

#include "platform/audio_host.h"

namespace orvelle {

struct Backends {
  // Makes the audio host on the audio thread. Empty: there is no output device to capture.
  platform::AudioHostFactory audio_host;
};

}  // namespace orvelle
