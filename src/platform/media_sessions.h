// The system's media sessions: one per application that publishes what it plays, with its
// metadata, playback state, timeline and cover, and transport requests to it.
//
// Threads: a manager and every object obtained from it are used only by the thread that
// requested the manager (the media watcher), one call at a time. Nothing is posted anywhere and
// no callback of this layer runs on another thread. Every call may block while it asks the
// player or the system; a backend bounds each wait (its header states the limits).
//
// Every step that can fail returns a Result; a missing object that counts as a failure is an
// error too. Where an object may legitimately be absent, the pointer inside the Result is null.
//
// A session is what the manager saw of one application at the moment it handed the session out:
// its media properties, playback info and timeline all come from one read of the application
// (the backend's header says when it is taken), so that they agree with one another (one track,
// one state).
// Another call of the manager hands out sessions that read afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace orvelle::platform {

enum class MediaPlaybackStatus : std::int32_t {
  Closed = 0,
  Opened = 1,
  Changing = 2,
  Stopped = 3,
  Playing = 4,
  Paused = 5,
};

// Time spans are signed counts of 100 ns ticks; a point in time counts them since 1601-01-01
// 00:00 UTC.
inline constexpr std::int64_t kTicksPerMillisecond = 10'000;
inline constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;

// `time` in ticks since 1601; a time before 1970 gives the 1970 value.
inline std::int64_t ticks_since_1601(std::chrono::system_clock::time_point time) {
  const auto since_1970 =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  if (since_1970.count() < 0) return kTicksFrom1601To1970;
  return since_1970.count() / 100 + kTicksFrom1601To1970;
}

struct MediaPlaybackInfo {
  Result<MediaPlaybackStatus> status;
};

struct MediaTimelineProperties {
  Result<std::int64_t> end_time;  // ticks
  Result<std::int64_t> position;  // ticks
  // Ticks since 1601: when `position` was last updated (a new value, a seek, a change of state or
  // track). A playing position moves on from there, also when the application does not move it.
  Result<std::int64_t> last_updated_time;
};

// Reads the bytes of an opened stream: load a count, then copy what was loaded.
class MediaStreamReader {
 public:
  virtual ~MediaStreamReader() = default;
  // Loads up to `count` bytes; answers how many were loaded.
  virtual Result<std::uint32_t> load(std::uint32_t count) = 0;
  // Fills all of `buffer` from the loaded bytes; fails when fewer are loaded.
  virtual Result<> read_bytes(std::span<std::uint8_t> buffer) = 0;
};

class MediaReadStream {
 public:
  virtual ~MediaReadStream() = default;
  virtual Result<std::uint64_t> size() = 0;
  virtual Result<std::unique_ptr<MediaStreamReader>> create_reader() = 0;
};

// A reference to a session's cover image, opened for reading on demand.
class MediaThumbnail {
 public:
  virtual ~MediaThumbnail() = default;
  // Null while the image is still on its way (a download that runs elsewhere): nothing failed,
  // and a later call, on a later session, may have it.
  virtual Result<std::unique_ptr<MediaReadStream>> open_read() = 0;
  // Where the image comes from (its address; empty when the backend cannot tell): another one
  // for the same track is another image.
  virtual std::string source() const = 0;
};

struct MediaProperties {
  Result<std::string> title;  // UTF-8, like every text of this layer
  Result<std::string> artist;
  Result<std::string> album_title;
  Result<std::shared_ptr<MediaThumbnail>> thumbnail;  // null: the player publishes none
};

// How the application presents itself; each text is empty when it publishes none.
struct MediaAppInfo {
  std::string identity;       // its own name for itself ("Mozilla Firefox", "mpv")
  std::string desktop_entry;  // the name of its desktop file, without ".desktop"
};

class MediaSession {
 public:
  virtual ~MediaSession() = default;
  // The id of the application that owns the session.
  virtual Result<std::string> app_id() = 0;
  virtual Result<MediaAppInfo> app_info() = 0;
  virtual Result<MediaProperties> media_properties() = 0;
  virtual Result<MediaPlaybackInfo> playback_info() = 0;
  virtual Result<MediaTimelineProperties> timeline_properties() = 0;
  // Each answers whether the player accepted the request.
  virtual Result<bool> try_toggle_play_pause() = 0;
  virtual Result<bool> try_skip_next() = 0;
  virtual Result<bool> try_skip_previous() = 0;
  // True once a read of this session failed only because the application did not answer in
  // time: it is still there, busy or frozen for a moment, and what it showed before still holds.
  virtual bool did_not_answer() const = 0;
};

// The sessions at the moment the list was taken, read by index.
class MediaSessionList {
 public:
  MediaSessionList() = default;
  explicit MediaSessionList(std::vector<std::shared_ptr<MediaSession>> sessions)
      : sessions_(std::move(sessions)) {}
  // An error past the end. A null entry stands for a session that could not be obtained.
  Result<std::shared_ptr<MediaSession>> at(std::uint32_t index) const {
    if (index >= sessions_.size()) return fail("no session at this index");
    return sessions_[index];
  }

 private:
  std::vector<std::shared_ptr<MediaSession>> sessions_;
};

class MediaSessionManager {
 public:
  virtual ~MediaSessionManager() = default;
  // The session the system considers current (the backend's header says how it decides); null
  // when there is none.
  virtual Result<std::shared_ptr<MediaSession>> current_session() = 0;
  virtual Result<MediaSessionList> sessions() = 0;

  // Lets a call that waits for applications (the backend's header says which do) give way to
  // other work of its thread: once `wanted` says so, the call waits no longer and answers with
  // what it has; an application it was still waiting for then reads as one that did not answer
  // in time, and a later call waits for it only for what is left of its time. `wanted` is asked
  // on the manager's thread while such a call waits: when the wait begins and whenever the
  // function returned is called, which any thread may do at any time, also once the manager has
  // gone. An empty `wanted` waits as before. A backend whose calls never wait keeps this one.
  virtual std::function<void()> give_way_when(std::function<bool()> wanted) {
    (void)wanted;
    return [] {};
  }
};

// Requests the manager; called on the thread that will use it. A backend gives one of these.
using RequestMediaSessionManager = std::function<Result<std::shared_ptr<MediaSessionManager>>()>;

// The media sessions of the backend this program is linked with (chosen in the build, not
// here): requests its manager, on the thread that will use it.
Result<std::shared_ptr<MediaSessionManager>> request_media_session_manager();

}  // namespace orvelle::platform
