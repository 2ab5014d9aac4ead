// The payload of the "audio" event: 32 band levels from 0 to 1 (band 0 the lowest
// frequencies) and the means of the bass, mid and treble bands.
#pragma once

#include <array>
#include <string>

#include "util/result.h"

namespace orvelle {

namespace platform {
class App;
}

inline constexpr std::size_t kBandCount = 32;

struct AudioFrame {
  std::array<float, kBandCount> bands{};
  float bass = 0;
  float mid = 0;
  float treble = 0;
};

// The frame with bass (bands 0-6), mid (7-19) and treble (20-31) as the means of its bands.
AudioFrame frame_from_bands(const std::array<float, kBandCount>& bands);

// {"bands":[...],"bass":..,"mid":..,"treble":..} without spaces; each number in the shortest
// form that reads back as the same 32-bit float, with a ".0" on whole numbers; a NaN or an
// infinity as null.
std::string audio_frame_json(const AudioFrame& frame);

// Emits "audio" with the frame to every page window.
Result<> emit_audio(platform::App& app, const AudioFrame& frame);

}  // namespace orvelle
