// The audio switch: whether the music reaction should run now, sent to the audio thread over the
// switch channel whenever that changes.
#pragma once

namespace orvelle {

struct AppState;

// Wanted: `show` (the refresh's decision to show the wallpaper), not covered by windows, React to
// Music on, a background other than "solid", and a track that is playing. Sends the value when it
// differs from the last one stored in `audio_active`; before the audio thread's sender has been
// stored, the value is stored and sent to nobody. Any thread; never fails.
void update_audio_capture(AppState& state, bool show);

}  // namespace orvelle
