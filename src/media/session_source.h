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
#include "util/clock.h"
#include "util/guarded.h"

namespace orvelle {

// The current system time by `clock` in 100 ns ticks since 1601-01-01 UTC.
std::int64_t now_ticks(Clock& clock = real_clock());

// "Spotify", "Edge", … for a known application, searched for in what it calls itself, then in
// its desktop entry, then in its id without the instance part (".instance…", which players add
// when several of them run); else what it calls itself, or that id when it calls itself nothing.
std::string player_display_name(const platform::MediaAppInfo& app, std::string_view app_id);

// GetPlaybackInfo, then its status; a failure of either is a failure.
Result<platform::MediaPlaybackStatus> playback_status(platform::MediaSession& session);

class WindowsMediaSource final : public MediaSource {
 public:
  // Nothing is requested yet; `clock`'s wall time is the time that playing positions are moved
  // on to. It must outlive the source.
  explicit WindowsMediaSource(platform::RequestMediaSessionManager request,
                              Clock& clock = real_clock());

  // The track of the session picked now. When that session's application did not answer in
  // time, the track this source gave last for it, unchanged: only an application that has
  // closed, or reports a state other than playing or paused, means no track.
  std::optional<Track> current_track() override;
  std::optional<std::vector<std::uint8_t>> artwork_bytes(const Track& track) override;
  bool artwork_pending() override { return artwork_pending_; }
  bool artwork_missing() override { return artwork_missing_; }
  std::string artwork_id() override { return artwork_id_; }
  void send_control(const std::optional<Track>& previous, MediaCommand command) override;
  // Handed to the manager, also to one requested later.
  std::function<void()> give_way_when(std::function<bool()> wanted) override;

  // The session to follow: the current one when it plays (or did not answer in time), else the
  // first playing one in the list, else the current one in whatever state. Requests the manager
  // until that succeeds.
  std::shared_ptr<platform::MediaSession> pick_session();

 private:
  // The stored session, or a freshly picked one that is not stored.
  std::shared_ptr<platform::MediaSession> session_or_pick();
  std::optional<Track> read_track(platform::MediaSession& session);
  // Hands `wanted_` to the manager, and the manager's wake to whoever holds give_way_when's.
  void hand_over_give_way();

  platform::RequestMediaSessionManager request_;
  Clock* clock_;
  std::shared_ptr<platform::MediaSessionManager> manager_;  // kept once a request succeeds
  std::function<bool()> wanted_;                            // for the manager's waits
  // The manager's wake, which the function give_way_when returns calls (nothing without one).
  std::shared_ptr<Guarded<std::function<void()>>> wake_ =
      std::make_shared<Guarded<std::function<void()>>>();
  std::shared_ptr<platform::MediaSession> session_;  // what the last poll chose
  std::optional<Track> last_track_;                  // what the last poll gave
  std::string last_app_id_;                          // whose it was
  std::string artwork_id_;                           // the cover of the last poll's track
  bool artwork_pending_ = false;  // the last cover read found it still on its way
  bool artwork_missing_ = false;  // … found that the session publishes no cover
};

// What the watcher calls to make the session source, over the given backend.
MediaSourceFactory session_source_factory(platform::RequestMediaSessionManager request);

}  // namespace orvelle
