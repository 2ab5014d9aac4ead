// The backends main() picks for this build and hands to start-up.
#pragma once

#include "media/media_source.h"

namespace orvelle {

struct Backends {
  // Makes the media-session source on the watcher thread. Empty in a build without one: the
  // watcher then has no session source and reports no track outside demo mode.
  MediaSourceFactory session_source;
};

}  // namespace orvelle
