#include "media/media_watcher.h"

#include <utility>
#include <variant>

#include "core/app_state.h"
#include "core/worker_threads.h"
#include "media/artwork_url.h"
#include "media/demo_source.h"
#include "media/track_json.h"
#include "platform/shell.h"
#include "util/json_text.h"
#include "util/thread_name.h"

namespace orvelle {

namespace {

// A build without a media-session source, outside demo mode: nothing ever plays.
class NoMediaSource final : public MediaSource {
 public:
  std::optional<Track> current_track() override { return std::nullopt; }
  std::optional<std::vector<std::uint8_t>> artwork_bytes(const Track&) override {
    return std::nullopt;
  }
  void send_control(const std::optional<Track>&, MediaCommand) override {}
};

// For as long as it lives, the source's waits give way to requests: they end once one is queued.
class GiveWay {
 public:
  GiveWay(Receiver<MediaCommand>& requests, MediaSource& source)
      : requests_(requests), source_(source) {
    requests_.set_on_send(source_.give_way_when([&requests] { return requests.pending(); }));
  }
  GiveWay(const GiveWay&) = delete;
  GiveWay& operator=(const GiveWay&) = delete;
  ~GiveWay() {
    requests_.set_on_send(nullptr);
    (void)source_.give_way_when(nullptr);
  }

 private:
  Receiver<MediaCommand>& requests_;
  MediaSource& source_;
};

// The track's fields, or null when nothing plays.
std::string now_playing_payload(const std::optional<Track>& track) {
  return track ? json_text(to_json_object(*track)) : "null";
}

}  // namespace

std::unique_ptr<MediaSource> choose_media_source(platform::RunMode mode,
                                                 const MediaSourceFactory& session_source,
                                                 Clock& clock) {
  if (mode == platform::RunMode::Demo) return std::make_unique<DemoSource>(load_demo_source(clock));
  if (session_source) {
    if (auto source = session_source()) return source;
  }
  return std::make_unique<NoMediaSource>();
}

MediaWatcher::MediaWatcher(std::weak_ptr<platform::App> app, std::unique_ptr<MediaSource> source,
                           Clock& clock, PassRefresh refresh)
    : app_(std::move(app)),
      source_(std::move(source)),
      clock_(clock),
      refresh_(std::move(refresh)) {}

bool MediaWatcher::pass(Receiver<MediaCommand>& requests) {
  const auto deadline = clock_.now() + kPollInterval;
  auto received = clock_.receive_until(requests, deadline);
  if (std::holds_alternative<Disconnected>(received)) return false;
  if (const auto* command = std::get_if<MediaCommand>(&received)) {
    source_->send_control(previous_track_, *command);
    clock_.sleep_for(kSettleAfterRequest);
  }

  std::optional<Track> track;
  {
    // A poll that waits for slow players gives way to a request that comes meanwhile: the
    // request is carried out by the next pass at once, not after the wait.
    const GiveWay give_way(requests, *source_);
    track = source_->current_track();
  }
  std::optional<Artwork> artwork;
  if (track) artwork = fetch_artwork(*track);

  auto app = app_.lock();
  if (!app) return false;
  auto state = app->state<AppState>();
  if (!state) return false;
  if (artwork) {
    (*state)->artwork.set(*artwork);
    (void)app->emit("artwork", json_text(to_json_object(*artwork)));
  }
  (*state)->track.set(track);
  (void)app->emit("now-playing", now_playing_payload(track));
  if (refresh_) refresh_(*app);
  previous_track_ = std::move(track);
  return true;
}

std::optional<Artwork> MediaWatcher::fetch_artwork(const Track& track) {
  std::string cover = source_->artwork_id();
  if (remembered_key_ != track.key || remembered_cover_ != cover) {
    remembered_key_ = track.key;
    remembered_cover_ = std::move(cover);
    artwork_attempts_ = 0;
  }
  if (artwork_attempts_ == kArtworkAttempts) return std::nullopt;
  std::optional<std::string> url;
  if (auto bytes = source_->artwork_bytes(track)) {
    // Bytes that are no picture are no cover, and reading them again gives the same.
    url = artwork_data_url(*bytes);
  } else if (source_->artwork_missing()) {
    // A track without a cover shows none with its title, not the previous track's.
  } else if (source_->artwork_pending() || ++artwork_attempts_ < kArtworkAttempts) {
    return std::nullopt;  // read again in the next pass
  }
  artwork_attempts_ = kArtworkAttempts;
  return Artwork{.key = track.key, .url = std::move(url)};
}

void run_media_watcher(Receiver<MediaCommand> requests, std::weak_ptr<platform::App> app,
                       platform::RunMode mode, const MediaSourceFactory& session_source,
                       Clock& clock, PassRefresh refresh) {
  MediaWatcher watcher(std::move(app), choose_media_source(mode, session_source, clock), clock,
                       std::move(refresh));
  while (watcher.pass(requests)) {
  }
}

Result<> start_media_watcher(platform::App& app, Receiver<MediaCommand> requests,
                             MediaSourceFactory session_source, PassRefresh refresh) {
  auto workers = app.state<WorkerThreads>();
  if (!workers) return std::unexpected(workers.error());
  auto state = app.state<AppState>();
  if (!state) return std::unexpected(state.error());
  return (*workers)->start(
      "the media watcher",
      [requests = std::move(requests), app = std::weak_ptr(app.handle()),
       mode = app.context().run_mode, session_source = std::move(session_source),
       refresh = std::move(refresh)]() mutable {
        name_this_thread("watcher");
        run_media_watcher(std::move(requests), std::move(app), mode, session_source, real_clock(),
                          std::move(refresh));
      },
      // With the stored sender gone the channel is disconnected: the watcher's wait returns.
      [state = std::move(*state)] { state->media_commands.set(std::nullopt); });
}

}  // namespace orvelle
