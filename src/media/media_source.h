// A source of now-playing data: the operating system's media sessions, or the demo playlist.
// Only the media watcher thread calls it, one operation at a time, so an implementation needs
// no locking; it may block while it waits for the system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/track.h"

namespace orvelle {

class MediaSource {
 public:
  virtual ~MediaSource() = default;

  // The track that is playing or paused now, or none.
  virtual std::optional<Track> current_track() = 0;
  // The encoded cover image (PNG, JPEG, GIF or WEBP) of the source's own current track, or
  // none. `track` is what current_track just returned; neither source looks at it.
  virtual std::optional<std::vector<std::uint8_t>> artwork_bytes(const Track& track) = 0;
  // Whether the cover that the last artwork_bytes call did not give is still on its way (a
  // download that runs elsewhere, a player that did not answer in time): not a failed read.
  virtual bool artwork_pending() { return false; }
  // Whether the last artwork_bytes call found that the track has no cover to read (its player
  // publishes none): not a failed read either, and no read would find one until the track's
  // cover changes (artwork_id).
  virtual bool artwork_missing() { return false; }
  // Which cover image the current track has, as of the last current_track call (the address it
  // comes from; empty when the source cannot tell): another one for the same track is another
  // image, read afresh.
  virtual std::string artwork_id() { return {}; }
  // Carries out a transport request. `previous` is the watcher's last polled track; neither
  // source looks at it. A refused or failed request changes nothing and is not reported.
  virtual void send_control(const std::optional<Track>& previous, MediaCommand command) = 0;
  // Lets a current_track that waits for slow applications give way once `wanted` (asked on the
  // watcher thread) says so, answering with what it has (see
  // platform::MediaSessionManager::give_way_when); the function returned, which any thread may
  // call at any time, makes such a wait ask `wanted` again. A source that never waits keeps this
  // one.
  virtual std::function<void()> give_way_when(std::function<bool()> wanted) {
    (void)wanted;
    return [] {};
  }
};

// Makes the source the watcher follows; called once, on the watcher thread.
using MediaSourceFactory = std::function<std::unique_ptr<MediaSource>()>;

}  // namespace orvelle
