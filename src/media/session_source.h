// The now-playing source of normal operation: follows one of the system's media sessions,
// turns it into a Track, reads its cover and forwards transport requests to it. Polled only;
// it runs entirely on the media watcher thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_source.h"
#include "platform/media_sessions.h"

namespace orvelle {

// The current system time in 100 ns ticks since 1601-01-01 UTC.
std::int64_t now_ticks();

// "Spotify", "Edge", … for a known application id, else a short name cut out of the id.
std::string player_display_name(std::string_view app_id);

// GetPlaybackInfo, then its status; a failure of either is a failure.
Result<platform::MediaPlaybackStatus> playback_status(platform::MediaSession& session);

class WindowsMediaSource final : public MediaSource {
 public:
  using Clock = std::function<std::int64_t()>;

  // Nothing is requested yet; `clock` gives the time that playing positions are moved on to.
  explicit WindowsMediaSource(platform::RequestMediaSessionManager request,
                              Clock clock = now_ticks);

  std::optional<Track> current_track() override;
  std::optional<std::vector<std::uint8_t>> artwork_bytes(const Track& track) override;
  void send_control(const std::optional<Track>& previous, MediaCommand command) override;

  // The session to follow: the current one when it plays, else the first playing one in the
  // list, else the current one in whatever state. Requests the manager until that succeeds.
  std::shared_ptr<platform::MediaSession> pick_session();

 private:
  // The stored session, or a freshly picked one that is not stored.
  std::shared_ptr<platform::MediaSession> session_or_pick();

  platform::RequestMediaSessionManager request_;
  Clock clock_;
  std::shared_ptr<platform::MediaSessionManager> manager_;  // kept once a request succeeds
  std::shared_ptr<platform::MediaSession> session_;         // what the last poll chose
};

// What the watcher calls to make the session source, over the given backend.
MediaSourceFactory session_source_factory(platform::RequestMediaSessionManager request);

}  // namespace orvelle
