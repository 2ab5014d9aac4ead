// The backends main() picks for this build and hands to start-up.
#pragma once

#include <functional>
#include <memory>

#include "media/media_source.h"
#include "platform/audio_host.h"
#include "platform/win32.h"

namespace orvelle {

struct Backends {
  // Makes the media-session source on the watcher thread. Empty in a build without one: the
  // watcher then has no session source and reports no track outside demo mode.
  MediaSourceFactory session_source;
  // Opens the desktop's windows, which the desktop refresh reaches through the state registry;
  // called by the set-up hook, after a second start has handed over. Empty: the wallpaper is
  // never shown.
  std::function<Result<std::shared_ptr<platform::Win32>>()> open_windowing;
  // Makes the audio host on the audio thread. Empty: there is no output device to capture.
  platform::AudioHostFactory audio_host;
};

}  // namespace orvelle
