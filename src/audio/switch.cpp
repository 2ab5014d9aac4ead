#include "audio/switch.h"

#include "core/app_state.h"

namespace orvelle {

void update_audio_capture(AppState& state, bool show) {
  const bool visible = show && !state.occluded.get();
  bool react = false;
  bool solid = false;
  {
    auto settings = state.settings.lock();
    react = settings->react_to_music;
    solid = settings->background == "solid";
  }
  bool wanted = false;
  if (visible && react && !solid) {
    auto track = state.track.lock();
    wanted = track->has_value() && (*track)->playing;
  }
  // Held across the compare, the store and the send, so that values reach the channel in the
  // order they are stored and a change is sent once.
  auto active = state.audio_active.lock();
  if (*active == wanted) return;
  *active = wanted;
  auto control = state.audio_control.lock();
  // A receiver that is gone has ended the audio thread: nothing to retry.
  if (control->has_value()) (void)(*control)->send(wanted);
}

}  // namespace orvelle
