// A source of now-playing data: the operating system's media sessions, or the demo playlist.
// Only the media watcher thread calls it, one operation at a time, so an implementation needs
// no locking; it may block while it waits for the system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "media/track.h"

namespace orvelle {

class MediaSource {
 public:
  virtual ~MediaSource() = default;

  // The track that is playing or paused now, or none.
  virtual std::optional<Track> current_track() = 0;
  // The encoded cover image (PNG, JPEG, GIF or WEBP) of the source's own current track, or
  // none. `track` is what current_track just returned; neither source looks at it.
  virtual std::optional<std::vector<std::uint8_t>> artwork_bytes(const Track& track) = 0;
  // Carries out a transport request. `previous` is the watcher's last polled track; neither
  // source looks at it. A refused or failed request changes nothing and is not reported.
  virtual void send_control(const std::optional<Track>& previous, MediaCommand command) = 0;
};

// Makes the source the watcher follows; called once, on the watcher thread.
using MediaSourceFactory = std::function<std::unique_ptr<MediaSource>()>;

}  // namespace orvelle
