#include "media/session_source.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orvelle {

std::int64_t now_ticks(Clock& clock) {
  return platform::ticks_since_1601(clock.wall_now());
}

using platform::MediaPlaybackStatus;
using platform::MediaSession;

namespace {

struct DisplayName {
  std::string_view needle;
  std::string_view name;
};

// Searched in this order: the first needle found in the lower-cased text names the player.
constexpr std::array kDisplayNames{
    DisplayName{"spotify", "Spotify"},
    DisplayName{"msedge", "Edge"},
    DisplayName{"microsoft-edge", "Edge"},
    DisplayName{"chrome", "Chrome"},
    DisplayName{"firefox", "Firefox"},
    DisplayName{"308046b0af4a39cb", "Firefox"},
    DisplayName{"brave", "Brave"},
    DisplayName{"opera", "Opera"},
    DisplayName{"applemusic", "Apple Music"},
    DisplayName{"zunemusic", "Media Player"},
    DisplayName{"tidal", "TIDAL"},
    DisplayName{"deezer", "Deezer"},
    DisplayName{"amazonmusic", "Amazon Music"},
    DisplayName{"foobar2000", "foobar2000"},
    DisplayName{"vlc", "VLC"},
};

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Whole milliseconds of a tick count read from the session; 0 when negative or unreadable.
std::uint64_t whole_ms(const Result<std::int64_t>& ticks) {
  if (!ticks) return 0;
  const std::int64_t ms = *ticks / platform::kTicksPerMillisecond;
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string player_display_name(const platform::MediaAppInfo& app, std::string_view app_id) {
  // "chromium.instance4242", "firefox.instance_1_84": one of several running copies.
  const std::string_view id = app_id.substr(0, app_id.find(".instance"));
  for (const std::string_view text :
       {std::string_view(app.identity), std::string_view(app.desktop_entry), id}) {
    const std::string lower = ascii_lower(text);
    for (const auto& [needle, name] : kDisplayNames) {
      if (lower.find(needle) != std::string::npos) return std::string(name);
    }
  }
  return std::string(app.identity.empty() ? id : app.identity);
}

Result<MediaPlaybackStatus> playback_status(MediaSession& session) {
  auto info = session.playback_info();
  if (!info) return std::unexpected(info.error());
  return info->status;
}

WindowsMediaSource::WindowsMediaSource(platform::RequestMediaSessionManager request, Clock& clock)
    : request_(std::move(request)), clock_(&clock) {}

std::shared_ptr<MediaSession> WindowsMediaSource::pick_session() {
  if (!manager_) {
    if (!request_) return nullptr;
    auto requested = request_();
    if (!requested || !*requested) return nullptr;
    manager_ = std::move(*requested);
    hand_over_give_way();
  }
  std::shared_ptr<MediaSession> current = manager_->current_session().value_or(nullptr);
  const auto is_playing = [](MediaSession& session) {
    const auto status = playback_status(session);
    return status && *status == MediaPlaybackStatus::Playing;
  };
  // One that did not answer is still there, and is kept rather than given up for a moment.
  if (current && (is_playing(*current) || current->did_not_answer())) return current;
  const auto list = manager_->sessions();
  if (!list) return current;
  const auto current_id = current ? current->app_id() : Result<std::string>(fail("none"));
  for (std::uint32_t index = 0;; ++index) {
    auto session = list->at(index);
    if (!session || !*session) break;
    // The current one has been read in this pass already.
    if (current_id && (*session)->app_id() == *current_id) continue;
    if (is_playing(**session)) return std::move(*session);
  }
  return current;
}

std::shared_ptr<MediaSession> WindowsMediaSource::session_or_pick() {
  return session_ ? session_ : pick_session();
}

std::optional<Track> WindowsMediaSource::current_track() {
  session_ = pick_session();
  std::optional<Track> track;
  std::string app_id;
  if (session_) {
    app_id = session_->app_id().value_or("");
    track = read_track(*session_);
    if (!track && session_->did_not_answer() && last_track_ && app_id == last_app_id_) {
      return last_track_;  // and its cover stays what it was
    }
  }
  artwork_id_.clear();
  if (track) {
    const auto props = session_->media_properties();
    if (props && props->thumbnail && *props->thumbnail) {
      artwork_id_ = (*props->thumbnail)->source();
    }
  }
  last_track_ = track;
  last_app_id_ = std::move(app_id);
  return track;
}

std::optional<Track> WindowsMediaSource::read_track(MediaSession& session) {
  const auto props = session.media_properties();
  if (!props) return std::nullopt;
  const auto status = playback_status(session);
  if (!status) return std::nullopt;
  if (*status != MediaPlaybackStatus::Playing && *status != MediaPlaybackStatus::Paused) {
    return std::nullopt;
  }
  const auto timeline = session.timeline_properties();
  if (!timeline) return std::nullopt;

  Track track;
  track.playing = *status == MediaPlaybackStatus::Playing;
  track.duration_ms = whole_ms(timeline->end_time);
  track.position_ms = whole_ms(timeline->position);
  if (track.playing) {
    // The player stamps its position when it changes; move it on by the time since then, unless
    // that is longer than the whole track (a stale stamp) or the track has no length.
    const auto& updated = timeline->last_updated_time;
    if (updated && *updated > 0) {
      const std::int64_t elapsed = now_ticks(*clock_) - *updated;
      if (elapsed >= platform::kTicksPerMillisecond) {
        const auto elapsed_ms =
            static_cast<std::uint64_t>(elapsed / platform::kTicksPerMillisecond);
        if (elapsed_ms < track.duration_ms) track.position_ms += elapsed_ms;
      }
    }
  }
  if (track.duration_ms > 0) track.position_ms = std::min(track.position_ms, track.duration_ms);

  const auto app_id = session.app_id();
  if (!app_id) return std::nullopt;
  // Without what the application calls itself, its id still names it.
  track.player =
      player_display_name(session.app_info().value_or(platform::MediaAppInfo{}), *app_id);
  if (!props->title) return std::nullopt;
  track.title = *props->title;
  track.artist = props->artist.value_or("");
  track.album = props->album_title.value_or("");
  track.key = track.player + "|" + track.title + "|" + track.artist + "|" + track.album;
  return track;
}

std::optional<std::vector<std::uint8_t>> WindowsMediaSource::artwork_bytes(const Track&) {
  artwork_pending_ = false;
  artwork_missing_ = false;
  const auto session = session_or_pick();
  if (!session) return std::nullopt;
  const auto props = session->media_properties();
  // An application that did not answer in time has not failed to give a cover.
  artwork_pending_ = !props && session->did_not_answer();
  if (!props) return std::nullopt;
  // Many players publish no cover at all (mpv, radio streams): asking again does not change
  // that, only a new cover of theirs does.
  artwork_missing_ = props->thumbnail && !*props->thumbnail;
  if (!props->thumbnail || !*props->thumbnail) return std::nullopt;
  const auto stream = (*props->thumbnail)->open_read();
  if (!stream) return std::nullopt;
  artwork_pending_ = *stream == nullptr;
  if (!*stream) return std::nullopt;
  const auto size = (*stream)->size();
  if (!size) return std::nullopt;
  // The reader loads a 32-bit count.
  const auto count = static_cast<std::uint32_t>(*size);
  if (count == 0) return std::nullopt;
  const auto reader = (*stream)->create_reader();
  if (!reader || !*reader) return std::nullopt;
  if (!(*reader)->load(count)) return std::nullopt;
  std::vector<std::uint8_t> buffer(count);
  if (!(*reader)->read_bytes(buffer)) return std::nullopt;
  return buffer;
}

void WindowsMediaSource::send_control(const std::optional<Track>&, MediaCommand command) {
  const auto session = session_or_pick();
  if (!session) return;
  // Whether the player took the request does not matter: the next poll shows what happened.
  switch (command) {
    case MediaCommand::PlayPause:
      (void)session->try_toggle_play_pause();
      break;
    case MediaCommand::Next:
      (void)session->try_skip_next();
      break;
    default:
      (void)session->try_skip_previous();
      break;
  }
}

std::function<void()> WindowsMediaSource::give_way_when(std::function<bool()> wanted) {
  wanted_ = std::move(wanted);
  if (manager_) hand_over_give_way();
  return [wake = wake_] {
    if (const auto manager_wake = wake->get()) manager_wake();
  };
}

void WindowsMediaSource::hand_over_give_way() {
  wake_->set(manager_->give_way_when(wanted_));
}

MediaSourceFactory session_source_factory(platform::RequestMediaSessionManager request) {
  return [request = std::move(request)]() -> std::unique_ptr<MediaSource> {
    return std::make_unique<WindowsMediaSource>(request);
  };
}

}  // namespace orvelle
