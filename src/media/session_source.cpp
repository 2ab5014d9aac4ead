#include "media/session_source.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace orvelle {

using platform::MediaPlaybackStatus;
using platform::MediaSession;

namespace {

struct DisplayName {
  std::string_view needle;
  std::string_view name;
};

// Searched in this order: the first needle found in the lower-cased id names the player.
constexpr std::array kDisplayNames{
    DisplayName{"spotify", "Spotify"},
    DisplayName{"msedge", "Edge"},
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

std::int64_t now_ticks() {
  return platform::ticks_since_1601(std::chrono::system_clock::now());
}

std::string player_display_name(std::string_view app_id) {
  const std::string lower = ascii_lower(app_id);
  for (const auto& [needle, name] : kDisplayNames) {
    if (lower.find(needle) != std::string::npos) return std::string(name);
  }
  std::string_view name = app_id;
  name = name.substr(0, name.find('!'));
  name = name.substr(0, name.find('_'));
  while (name.ends_with(".exe"))
    name.remove_suffix(4);
  const auto last_dot = name.rfind('.');
  if (last_dot != std::string_view::npos) name.remove_prefix(last_dot + 1);
  return std::string(name);
}

Result<MediaPlaybackStatus> playback_status(MediaSession& session) {
  auto info = session.playback_info();
  if (!info) return std::unexpected(info.error());
  return info->status;
}

WindowsMediaSource::WindowsMediaSource(platform::RequestMediaSessionManager request, Clock clock)
    : request_(std::move(request)), clock_(std::move(clock)) {}

std::shared_ptr<MediaSession> WindowsMediaSource::pick_session() {
  if (!manager_) {
    if (!request_) return nullptr;
    auto requested = request_();
    if (!requested || !*requested) return nullptr;
    manager_ = std::move(*requested);
  }
  std::shared_ptr<MediaSession> current = manager_->current_session().value_or(nullptr);
  const auto is_playing = [](MediaSession& session) {
    const auto status = playback_status(session);
    return status && *status == MediaPlaybackStatus::Playing;
  };
  if (current && is_playing(*current)) return current;
  const auto list = manager_->sessions();
  if (!list) return current;
  for (std::uint32_t index = 0;; ++index) {
    auto session = list->at(index);
    if (!session || !*session) break;
    if (is_playing(**session)) return std::move(*session);
  }
  return current;
}

std::shared_ptr<MediaSession> WindowsMediaSource::session_or_pick() {
  return session_ ? session_ : pick_session();
}

std::optional<Track> WindowsMediaSource::current_track() {
  session_ = pick_session();
  if (!session_) return std::nullopt;
  MediaSession& session = *session_;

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
      const std::int64_t elapsed = clock_() - *updated;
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
  track.player = player_display_name(*app_id);
  if (!props->title) return std::nullopt;
  track.title = *props->title;
  track.artist = props->artist.value_or("");
  track.album = props->album_title.value_or("");
  track.key = track.player + "|" + track.title + "|" + track.artist + "|" + track.album;
  return track;
}

std::optional<std::vector<std::uint8_t>> WindowsMediaSource::artwork_bytes(const Track&) {
  const auto session = session_or_pick();
  if (!session) return std::nullopt;
  const auto props = session->media_properties();
  if (!props || !props->thumbnail || !*props->thumbnail) return std::nullopt;
  const auto stream = (*props->thumbnail)->open_read();
  if (!stream || !*stream) return std::nullopt;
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

MediaSourceFactory session_source_factory(platform::RequestMediaSessionManager request) {
  return [request = std::move(request)]() -> std::unique_ptr<MediaSource> {
    return std::make_unique<WindowsMediaSource>(request);
  };
}

}  // namespace orvelle
