// The backends main() picks for this build and hands to start-up.
#pragma once

#include <memory>

#include "media/media_source.h"
#include "platform/audio_host.h"
#include "platform/win32.h"

namespace orvelle {

struct Backends {
  // Makes the media-session source on the watcher thread. Empty in a build without one: the
  // watcher then has no session source and reports no track outside demo mode.
  MediaSourceFactory session_source;
  // The desktop's windows, reached by the desktop refresh through the state registry. None: the
  // wallpaper is never shown.
  std::shared_ptr<platform::Win32> windowing;
  // Makes the audio host on the audio thread. Empty: there is no output device to capture.
  platform::AudioHostFactory audio_host;
};

}  // namespace orvelle
