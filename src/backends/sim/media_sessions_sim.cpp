/*
 * Implements scripted media sessions and the manager that hands them out. Each session keeps a
 * live state that the test edits, plus a snapshot `read_` taken by the first of media_properties,
 * playback_info and timeline_properties. The later calls in that round answer from the snapshot
 * until the manager hands the session out again through current_session or sessions, which call
 * forget_read. The thumbnail chain runs SimThumbnail to SimReadStream to SimStreamReader. Each
 * link holds a shared_ptr to the session and calls check() at every step, so failures and
 * vanishing scripted later still reach a stream already opened.
 */
#include "backends/sim/media_sessions_sim.h"

#include <algorithm>
#include <cstring>

namespace orvelle::platform::sim {
namespace {

// Serves a copy of the thumbnail bytes. load() fixes how many bytes are available, and
// read_bytes() copies from the start of the bytes on every call.
class SimStreamReader final : public MediaStreamReader {
 public:
  SimStreamReader(std::shared_ptr<const SimMediaSession> session, std::vector<std::uint8_t> bytes)
      : session_(std::move(session)), bytes_(std::move(bytes)) {}

  Result<std::uint32_t> load(std::uint32_t count) override {
    if (auto ok = session_->check(MediaStep::Load); !ok) return std::unexpected(ok.error());
    // The count is clamped to the bytes held: asking for 100 with 40 bytes present sets loaded_ to
    // 40 and returns 40.
    loaded_ = std::min<std::size_t>(count, bytes_.size());
    return static_cast<std::uint32_t>(loaded_);
  }
  Result<> read_bytes(std::span<std::uint8_t> buffer) override {
    if (auto ok = session_->check(MediaStep::ReadBytes); !ok) return ok;
    // A buffer larger than loaded_ fails. A smaller one gets the first bytes: a 10-byte buffer
    // after loading 40 receives bytes 0 to 9.
    if (buffer.size() > loaded_) return fail("fewer bytes loaded than asked for");
    std::memcpy(buffer.data(), bytes_.data(), buffer.size());
    return {};
  }

 private:
  std::shared_ptr<const SimMediaSession> session_;
  std::vector<std::uint8_t> bytes_;
  std::size_t loaded_ = 0;
};

class SimReadStream final : public MediaReadStream {
 public:
  // The size is passed in separately from the bytes, so when reported_size is scripted the stream
  // can claim a length that differs from what it actually holds.
  SimReadStream(std::shared_ptr<const SimMediaSession> session, std::vector<std::uint8_t> bytes,
                std::uint64_t size)
      : session_(std::move(session)), bytes_(std::move(bytes)), size_(size) {}

  Result<std::uint64_t> size() override {
    if (auto ok = session_->check(MediaStep::Size); !ok) return std::unexpected(ok.error());
    return size_;
  }
  Result<std::unique_ptr<MediaStreamReader>> create_reader() override {
    if (auto ok = session_->check(MediaStep::CreateReader); !ok) {
      return std::unexpected(ok.error());
    }
    // Each reader gets its own copy of the bytes, and its loaded_ starts at 0, so load() must come
    // before read_bytes().
    return std::make_unique<SimStreamReader>(session_, bytes_);
  }

 private:
  std::shared_ptr<const SimMediaSession> session_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t size_;
};

class SimThumbnail final : public MediaThumbnail {
 public:
  SimThumbnail(std::shared_ptr<const SimMediaSession> session, std::string source)
      : session_(std::move(session)), source_(std::move(source)) {}

  // Reads the live state, not the session's snapshot. While thumbnail_on_its_way is set, the call
  // succeeds with a null stream rather than failing.
  Result<std::unique_ptr<MediaReadStream>> open_read() override {
    if (auto ok = session_->check(MediaStep::OpenRead); !ok) return std::unexpected(ok.error());
    if (session_->state().thumbnail_on_its_way) return std::unique_ptr<MediaReadStream>();
    auto bytes = session_->thumbnail_bytes();
    // With no reported_size, the stream reports the real byte count; for example, 512 bytes report
    // 512.
    const std::uint64_t size = session_->state().reported_size.value_or(bytes.size());
    return std::make_unique<SimReadStream>(session_, std::move(bytes), size);
  }

  std::string source() const override { return source_; }

 private:
  std::shared_ptr<const SimMediaSession> session_;
  std::string source_;
};

// The value, or a failure when `step` is scripted to fail.
template <class T>
Result<T> unless_failing(const SimSessionState& state, MediaStep step, T value) {
  // Takes the state it is given; the callers pass the snapshot, so per-field failures scripted
  // after the read do not show until the next round.
  if (state.failing.contains(step)) return fail("scripted failure");
  return value;
}

}  // namespace

// Returns a copy under the lock, so the test can inspect the state while another thread uses the
// session.
SimSessionState SimMediaSession::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Replaces the whole live state, including the failing set. A snapshot already taken keeps the old
// values until forget_read.
void SimMediaSession::set_state(SimSessionState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void SimMediaSession::set_status(MediaPlaybackStatus status) {
  std::lock_guard lock(mutex_);
  state_.status = status;
}

// Changes only the live state; a snapshot already taken keeps its own failing set.
void SimMediaSession::set_failing(MediaStep step, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing) {
    state_.failing.insert(step);
  } else {
    state_.failing.erase(step);
  }
}

std::vector<TransportRequest> SimMediaSession::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Sets only the flag; check() and app_id() consult it on every call.
void SimMediaSession::vanish() {
  std::lock_guard lock(mutex_);
  gone_ = true;
}

// Also clears did_not_answer_, so that flag only reports what happened since the session was last
// handed out.
void SimMediaSession::forget_read() {
  std::lock_guard lock(mutex_);
  read_.reset();
  did_not_answer_ = false;
}

bool SimMediaSession::did_not_answer() const {
  std::lock_guard lock(mutex_);
  return did_not_answer_;
}

// Order: a closed application fails first, then a frozen one, then a scripted failure of `step`.
// All three are read from the live state.
Result<> SimMediaSession::check(MediaStep step) const {
  std::lock_guard lock(mutex_);
  if (gone_) return fail("the session's application has closed");
  if (!state_.answers) return fail("the application did not answer in time");
  if (state_.failing.contains(step)) return fail("scripted failure");
  return {};
}

// The gone and answers checks run only when the snapshot is taken. After that, calls check just
// the step's scripted failure in the snapshot, so the three property calls of one round agree with
// each other.
Result<SimSessionState> SimMediaSession::read(MediaStep step) {
  std::lock_guard lock(mutex_);
  if (!read_) {
    if (gone_) return fail("the session's application has closed");
    if (!state_.answers) {
      // This stays true until the manager next hands the session out, so the caller can tell a
      // timeout from other failures.
      did_not_answer_ = true;
      return fail("the application did not answer in time");
    }
    read_ = state_;
  }
  if (read_->failing.contains(step)) return fail("scripted failure");
  return *read_;
}

std::vector<std::uint8_t> SimMediaSession::thumbnail_bytes() const {
  std::lock_guard lock(mutex_);
  return state_.thumbnail.value_or(std::vector<std::uint8_t>{});
}

Result<std::string> SimMediaSession::app_id() {
  // Known without asking the application, as the MPRIS backend knows it from the bus name.
  std::lock_guard lock(mutex_);
  if (gone_) return fail("the session's application has closed");
  if (state_.failing.contains(MediaStep::AppId)) return fail("scripted failure");
  return state_.app_id;
}

// check() and state() each take the lock separately, and both read the live state rather than the
// snapshot.
Result<MediaAppInfo> SimMediaSession::app_info() {
  if (auto ok = check(MediaStep::AppInfo); !ok) return std::unexpected(ok.error());
  const SimSessionState s = state();
  return MediaAppInfo{.identity = s.identity, .desktop_entry = s.desktop_entry};
}

Result<MediaProperties> SimMediaSession::media_properties() {
  auto read = this->read(MediaStep::MediaProperties);
  if (!read) return std::unexpected(read.error());
  const SimSessionState& s = *read;
  std::shared_ptr<MediaThumbnail> thumbnail;
  // shared_from_this needs the session to be owned by a shared_ptr, which holds for sessions made
  // by SimMediaSessions::add. The thumbnail keeps the session alive.
  if (s.thumbnail)
    thumbnail = std::make_shared<SimThumbnail>(shared_from_this(), s.thumbnail_source);
  // Each field fails on its own. With failing = {Artist}, the call succeeds: title and album come
  // through and only artist carries the error.
  return MediaProperties{
      .title = unless_failing(s, MediaStep::Title, s.title),
      .artist = unless_failing(s, MediaStep::Artist, s.artist),
      .album_title = unless_failing(s, MediaStep::AlbumTitle, s.album_title),
      .thumbnail = unless_failing(s, MediaStep::Thumbnail, std::move(thumbnail)),
  };
}

Result<MediaPlaybackInfo> SimMediaSession::playback_info() {
  auto read = this->read(MediaStep::PlaybackInfo);
  if (!read) return std::unexpected(read.error());
  const SimSessionState& s = *read;
  return MediaPlaybackInfo{.status = unless_failing(s, MediaStep::PlaybackStatus, s.status)};
}

Result<MediaTimelineProperties> SimMediaSession::timeline_properties() {
  auto read = this->read(MediaStep::TimelineProperties);
  if (!read) return std::unexpected(read.error());
  const SimSessionState& s = *read;
  return MediaTimelineProperties{
      .end_time = unless_failing(s, MediaStep::EndTime, s.end_time),
      .position = unless_failing(s, MediaStep::Position, s.position),
      .last_updated_time = unless_failing(s, MediaStep::LastUpdatedTime, s.last_updated_time),
  };
}

// The request is recorded only after check() passes. It is recorded even when accepts_transport is
// false, in which case the result is false rather than an error.
Result<bool> SimMediaSession::transport(MediaStep step, TransportRequest request) {
  if (auto ok = check(step); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  return state_.accepts_transport;
}

Result<bool> SimMediaSession::try_toggle_play_pause() {
  return transport(MediaStep::TogglePlayPause, TransportRequest::TogglePlayPause);
}
Result<bool> SimMediaSession::try_skip_next() {
  return transport(MediaStep::SkipNext, TransportRequest::SkipNext);
}
Result<bool> SimMediaSession::try_skip_previous() {
  return transport(MediaStep::SkipPrevious, TransportRequest::SkipPrevious);
}

// The session is built outside the lock; only the list append needs it.
std::shared_ptr<SimMediaSession> SimMediaSessions::add(SimSessionState state) {
  auto session = std::make_shared<SimMediaSession>(std::move(state));
  std::lock_guard lock(mutex_);
  sessions_.push_back(session);
  return session;
}

// The null entry appears in sessions() as it is; forget_read skips it.
void SimMediaSessions::add_unobtainable() {
  std::lock_guard lock(mutex_);
  sessions_.push_back(nullptr);
}

// Vanishes before the lock is taken, so a holder of the pointer sees the failure even though the
// session leaves the list. `session` must not be null.
void SimMediaSessions::remove(const std::shared_ptr<SimMediaSession>& session) {
  session->vanish();
  std::lock_guard lock(mutex_);
  std::erase(sessions_, session);
  if (current_ == session) current_.reset();
}

void SimMediaSessions::set_current(std::shared_ptr<SimMediaSession> session) {
  std::lock_guard lock(mutex_);
  current_ = std::move(session);
}

void SimMediaSessions::set_failing(ManagerStep step, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing) {
    failing_.insert(step);
  } else {
    failing_.erase(step);
  }
}

int SimMediaSessions::request_count() const {
  std::lock_guard lock(mutex_);
  return request_count_;
}

// Captures a weak_ptr so the function does not keep the manager alive. The count rises before the
// failure check, so failed requests are counted too. The manager must be owned by a shared_ptr, or
// weak_from_this is empty and every request reports the sessions gone.
RequestMediaSessionManager SimMediaSessions::request_function() {
  return [weak = weak_from_this()]() -> Result<std::shared_ptr<MediaSessionManager>> {
    auto self = weak.lock();
    if (!self) return fail("the simulated sessions are gone");
    std::lock_guard lock(self->mutex_);
    ++self->request_count_;
    if (self->fails(ManagerStep::Request)) return fail("scripted failure");
    return std::shared_ptr<MediaSessionManager>(self);
  };
}

// Takes the manager's lock, then a session's lock inside forget_read. Session methods never take
// the manager's lock, so this order cannot invert. With no current session, the call succeeds with
// a null pointer.
Result<std::shared_ptr<MediaSession>> SimMediaSessions::current_session() {
  std::lock_guard lock(mutex_);
  if (fails(ManagerStep::CurrentSession)) return fail("scripted failure");
  if (current_) current_->forget_read();
  return std::shared_ptr<MediaSession>(current_);
}

// Every listed session restarts its round here, so a state scripted after an earlier read shows on
// the next read.
Result<MediaSessionList> SimMediaSessions::sessions() {
  std::lock_guard lock(mutex_);
  if (fails(ManagerStep::Sessions)) return fail("scripted failure");
  for (const auto& session : sessions_) {
    if (session) session->forget_read();
  }
  return MediaSessionList({sessions_.begin(), sessions_.end()});
}

}  // namespace orvelle::platform::sim
