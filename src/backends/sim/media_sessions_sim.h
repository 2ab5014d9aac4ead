// Scripted media sessions for tests: a manager whose sessions, current session, states,
// timelines and covers a test sets and changes at any time, with failures injectable at every
// step and the transport requests each session received recorded. Safe to script from one
// thread while another uses the sessions.
//
// As the port says, a session answers its media properties, playback info and timeline from one
// read, taken at the first of them; the manager hands a session out afresh (a change scripted
// after that read shows from the next current_session or sessions call on).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/media_sessions.h"

namespace orvelle::platform::sim {

// The steps of a session that can be made to fail, in the order a reader meets them.
enum class MediaStep {
  AppId,
  AppInfo,
  MediaProperties,
  Title,
  Artist,
  AlbumTitle,
  Thumbnail,
  OpenRead,
  Size,
  CreateReader,
  Load,
  ReadBytes,
  PlaybackInfo,
  PlaybackStatus,
  TimelineProperties,
  EndTime,
  Position,
  LastUpdatedTime,
  TogglePlayPause,
  SkipNext,
  SkipPrevious,
};

enum class ManagerStep { Request, CurrentSession, Sessions };

enum class TransportRequest { TogglePlayPause, SkipNext, SkipPrevious };

struct SimSessionState {
  std::string app_id;
  std::string identity;
  std::string desktop_entry;
  MediaPlaybackStatus status = MediaPlaybackStatus::Stopped;
  std::string title;
  std::string artist;
  std::string album_title;
  std::int64_t end_time = 0;                           // ticks
  std::int64_t position = 0;                           // ticks
  std::int64_t last_updated_time = 0;                  // ticks since 1601
  std::optional<std::vector<std::uint8_t>> thumbnail;  // none: no thumbnail published
  std::string thumbnail_source;                        // where the thumbnail comes from
  bool thumbnail_on_its_way = false;                   // opening it gives null for now
  // The size the opened stream reports; none: the thumbnail's own.
  std::optional<std::uint64_t> reported_size;
  bool accepts_transport = true;
  // False: the application is frozen; every call fails as one it did not answer in time.
  bool answers = true;
  std::set<MediaStep> failing;
};

class SimMediaSession final : public MediaSession,
                              public std::enable_shared_from_this<SimMediaSession> {
 public:
  explicit SimMediaSession(SimSessionState state) : state_(std::move(state)) {}

  SimSessionState state() const;
  void set_state(SimSessionState state);
  void set_status(MediaPlaybackStatus status);
  void set_failing(MediaStep step, bool failing = true);
  std::vector<TransportRequest> requests() const;
  // The application has closed: every call fails from now on.
  void vanish();
  // Handed out by the manager: the next read takes the state afresh.
  void forget_read();

  Result<std::string> app_id() override;
  Result<MediaAppInfo> app_info() override;
  Result<MediaProperties> media_properties() override;
  Result<MediaPlaybackInfo> playback_info() override;
  Result<MediaTimelineProperties> timeline_properties() override;
  Result<bool> try_toggle_play_pause() override;
  Result<bool> try_skip_next() override;
  Result<bool> try_skip_previous() override;
  bool did_not_answer() const override;

  // For the thumbnail stream: a failure when `step` fails or the session is gone.
  Result<> check(MediaStep step) const;
  std::vector<std::uint8_t> thumbnail_bytes() const;

 private:
  Result<bool> transport(MediaStep step, TransportRequest request);
  // The state of this session's one read, taken now when it has not been.
  Result<SimSessionState> read(MediaStep step);

  mutable std::mutex mutex_;
  SimSessionState state_;
  std::optional<SimSessionState> read_;  // what the one read saw
  bool did_not_answer_ = false;
  std::vector<TransportRequest> requests_;
  bool gone_ = false;
};

class SimMediaSessions final : public MediaSessionManager,
                               public std::enable_shared_from_this<SimMediaSessions> {
 public:
  // Appends a session to the list.
  std::shared_ptr<SimMediaSession> add(SimSessionState state);
  // Appends an entry that cannot be obtained (a null in the list).
  void add_unobtainable();
  // The application closes: its session leaves the list, stops being current and fails.
  void remove(const std::shared_ptr<SimMediaSession>& session);
  void set_current(std::shared_ptr<SimMediaSession> session);
  void set_failing(ManagerStep step, bool failing = true);
  // How many times the manager was requested, successfully or not.
  int request_count() const;

  // Hands out this manager, or fails while ManagerStep::Request fails.
  RequestMediaSessionManager request_function();

  Result<std::shared_ptr<MediaSession>> current_session() override;
  Result<MediaSessionList> sessions() override;

 private:
  bool fails(ManagerStep step) const { return failing_.contains(step); }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimMediaSession>> sessions_;
  std::shared_ptr<SimMediaSession> current_;
  std::set<ManagerStep> failing_;
  int request_count_ = 0;
};

}  // namespace orvelle::platform::sim
