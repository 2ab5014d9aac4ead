// The media watcher: the thread that keeps the program's view of what plays now up to date.
// About once a second it polls the media source, stores the track in the AppState and sends
// it to the page ("now-playing"); once per track it reads the cover and sends it ("artwork");
// every pass ends with the refresh it was handed (the desktop's). Between polls it waits for
// transport requests and hands them to the source.
//
// Threads: everything here runs on the watcher thread, except start_media_watcher (main
// thread).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/track.h"
#include "media/media_source.h"
#include "platform/context.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/result.h"

namespace orvelle {

namespace platform {
class App;
}

inline constexpr auto kPollInterval = std::chrono::seconds(1);
// The player's own time to carry out a request before it is polled.
inline constexpr auto kSettleAfterRequest = std::chrono::milliseconds(200);
// Failed cover reads per track and cover before the watcher gives up and sends the track
// without one. A read that finds the cover still on its way is not a failed one, and a track
// whose player publishes no cover is sent without one at once.
inline constexpr unsigned kArtworkAttempts = 5;

// Demo mode plays the demo covers on `clock`, which must outlive the source; otherwise the
// session source made by `session_source`. Without one (an empty factory, or one that makes
// nothing) nothing ever plays.
std::unique_ptr<MediaSource> choose_media_source(platform::RunMode mode,
                                                 const MediaSourceFactory& session_source,
                                                 Clock& clock);

// What ends every pass, on the watcher thread, once the track is stored and sent: the program
// hands in the wallpaper refresh, which reads it. An empty one does nothing.
using PassRefresh = std::function<void(platform::App& app)>;

class MediaWatcher {
 public:
  // The application is held only for the part of a pass that stores and sends what it found:
  // the application owns the watcher thread, so the watcher must not keep it alive. The watcher
  // waits for requests and for the player by `clock`.
  MediaWatcher(std::weak_ptr<platform::App> app, std::unique_ptr<MediaSource> source, Clock& clock,
               PassRefresh refresh);

  // One pass: waits up to 1 s for a request (carried out, then 200 ms for the player), polls (a
  // poll that waits for slow players gives way to a request that comes meanwhile, which the next
  // pass then takes at once), reads the cover while this track (and this cover of it) still needs
  // one, stores and sends what it found ("artwork" before "now-playing") and calls the refresh.
  // False, with nothing sent, when the watcher is to end: every sender is gone, or so is the
  // application.
  bool pass(Receiver<MediaCommand>& requests);

 private:
  // The cover of `track` when it is finished in this pass: read, or given up on.
  std::optional<Artwork> fetch_artwork(const Track& track);

  std::weak_ptr<platform::App> app_;
  std::unique_ptr<MediaSource> source_;
  Clock& clock_;
  const PassRefresh refresh_;
  std::optional<std::string> remembered_key_;  // the track whose cover is fetched or done
  std::string remembered_cover_;               // which of its covers (a new one starts again)
  unsigned artwork_attempts_ = 0;              // kArtworkAttempts once it is done
  std::optional<Track> previous_track_;
};

// The thread body: chooses the source once, then runs passes until the watcher is to end.
void run_media_watcher(Receiver<MediaCommand> requests, std::weak_ptr<platform::App> app,
                       platform::RunMode mode, const MediaSourceFactory& session_source,
                       Clock& clock, PassRefresh refresh);

// Starts the watcher, in the application's run mode and on the real clock, on a worker thread
// of the application's WorkerThreads, which disconnect it at the end by taking the sender out
// of the AppState. Fails when it already runs or no thread can be started.
Result<> start_media_watcher(platform::App& app, Receiver<MediaCommand> requests,
                             MediaSourceFactory session_source, PassRefresh refresh);

}  // namespace orvelle
