/*
 * Generates synthetic band levels from elapsed time alone and emits them on the audio thread while
 * the switch channel says on. demo_frame builds each band from beat-tied decaying pulses, sine
 * wobbles and a slow swell. run_demo_levels waits on the channel with a timeout, keeps the last
 * switch value and times frames from its own start.
 */
#include "audio/demo_levels.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <variant>

#include "audio/analysis.h"

namespace orvelle {

namespace {

float fraction(float x) {
  return x - std::trunc(x);
}

// The seconds from `start` to `now` in 32-bit float; 0 when the clock reads earlier.
float seconds_since(Clock::time_point start, Clock::time_point now) {
  if (now < start) return 0.0f;
  const auto elapsed = now - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(nanos.count()) / 1e9f + static_cast<float>(whole.count());
}

}  // namespace

AudioFrame demo_frame(float t) {
  // At 118 bpm a beat lasts about 0.508 s, so beat climbs from 0 to 1 once per beat; at t = 1 s it
  // is fraction(1.967), about 0.967.
  const float beat = fraction(t * 118.0f / 60.0f);
  // twice restarts at 1 twice per beat, and off_beat restarts when beat passes 0.5.
  const float twice = std::exp(-14.0f * fraction(2.0f * beat));
  const float off_beat = std::exp(-9.0f * fraction(beat + 0.5f));
  const float on_beat = std::exp(-7.0f * beat);
  const float swell = 0.82f + 0.18f * std::sin(0.11f * t);

  std::array<float, kBandCount> bands{};
  for (std::size_t band = 0; band < kBandCount; ++band) {
    const auto k = static_cast<float>(band);
    float base;
    if (band < 6) {
      base = 0.22f + (0.72f * on_beat) * (1.0f - 0.06f * k);
    } else if (band < 18) {
      base = 0.12f * on_beat + ((0.7f * off_beat) * 0.32f + 0.34f);
    } else {
      base = (1.0f - (k - 18.0f) / 22.0f) * ((0.55f * twice) * 0.42f) + 0.22f;
    }
    const float wobble =
        0.05f * std::sin(4.3f * t + 2.1f * k) + 0.08f * std::sin(1.7f * t + 0.9f * k);
    // Band 0 at t = 0 has on_beat 1, base 0.94, wobble 0 and swell 0.82, which gives a level of
    // about 0.77.
    bands[band] = std::clamp((wobble + base) * swell, 0.0f, 1.0f);
  }
  return frame_from_bands(bands);
}

void run_demo_levels(Receiver<bool> switch_values, AudioIo io) {
  Clock& clock = *io.clock;
  const auto start = clock.now();
  bool switched_on = false;
  for (;;) {
    // Switched off there is nothing to do until the switch changes: no wake-up every frame.
    auto received = clock.receive_until(switch_values,
                                        clock.now() + (switched_on ? kFramePeriod : kIdlePeriod));
    if (std::holds_alternative<Disconnected>(received)) return;
    // A timeout leaves the last value in place; only a received value changes it.
    if (auto* value = std::get_if<bool>(&received)) switched_on = *value;
    if (switched_on) io.emit(demo_frame(seconds_since(start, clock.now())));
  }
}

}  // namespace orvelle
