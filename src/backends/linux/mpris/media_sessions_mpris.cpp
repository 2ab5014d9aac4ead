#include "backends/linux/mpris/media_sessions_mpris.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/linux/gdbus_handles.h"
#include "backends/linux/mpris/art_reader.h"
#include "backends/linux/mpris/cover_fetcher.h"
#include "backends/linux/mpris/cover_image.h"
#include "backends/linux/mpris/mpris_values.h"

namespace orvelle::platform::mpris {
namespace {

constexpr std::string_view kNamePrefix = "org.mpris.MediaPlayer2.";
// playerctld republishes whichever player it follows under a name of its own, re-emitting that
// player's changes as its own: followed too, it would show every player twice.
constexpr std::string_view kProxyName = "org.mpris.MediaPlayer2.playerctld";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

bool is_player_name(std::string_view name) {
  return name.size() > kNamePrefix.size() && name.starts_with(kNamePrefix) && name != kProxyName;
}

std::int64_t now() {
  return ticks_since_1601(std::chrono::system_clock::now());
}

// A failed call: whether the peer simply did not answer in time.
struct CallFailure {
  std::string message;
  bool no_answer = false;
};

template <class T>
using CallResult = std::expected<T, CallFailure>;

CallFailure failure_of(GError* error) {
  // A question still open on a connection that was replaced and has closed went unanswered too.
  const bool no_answer = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
  return CallFailure{take_message(error), no_answer};
}

// What a question asked without waiting is handed once its answer has arrived.
using Answered = std::function<void(CallResult<GVariantRef>)>;

// The connection that one manager and its sessions share; closed when the last of them goes.
class Bus {
 public:
  explicit Bus(GObjectRef<GDBusConnection> connection) : connection_(std::move(connection)) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() { g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr); }

  GDBusConnection* connection() const { return connection_.get(); }

  // A method call that waits at most kMprisCallTimeout. `parameters` may be floating; it is
  // consumed.
  CallResult<GVariantRef> call(const char* destination, const char* path, const char* interface,
                               const char* method, GVariant* parameters,
                               const GVariantType* reply_type) const {
    GError* error = nullptr;
    GVariantRef reply(
        g_dbus_connection_call_sync(connection_.get(), destination, path, interface, method,
                                    parameters, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    static_cast<gint>(kMprisCallTimeout.count()), nullptr, &error));
    if (reply) return reply;
    return std::unexpected(failure_of(error));
  }

  // A method call that does not wait: `answered` gets the answer (or the failure, also after
  // `timeout` without one) on `context`, when that runs, unless `cancellable` was cancelled
  // first. `parameters` may be floating; it is consumed.
  void ask(const char* destination, const char* interface, const char* method, GVariant* parameters,
           const GVariantType* reply_type, std::chrono::milliseconds timeout, GMainContext* context,
           GCancellable* cancellable, Answered answered) const {
    g_main_context_push_thread_default(context);
    g_dbus_connection_call(connection_.get(), destination, kObjectPath, interface, method,
                           parameters, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           static_cast<gint>(timeout.count()), cancellable, &Bus::on_answer,
                           give_user_data(Question{retain(cancellable), std::move(answered)}));
    g_main_context_pop_thread_default(context);
  }

  // A method call that wants no answer: it is on its way when this returns.
  void send(const char* destination, const char* interface, const char* method) const {
    g_dbus_connection_call(connection_.get(), destination, kObjectPath, interface, method, nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }

  // Every property of one of a player's interfaces, asked for without waiting (see ask).
  void ask_all_properties(const std::string& player, const char* interface,
                          std::chrono::milliseconds timeout, GMainContext* context,
                          GCancellable* cancellable, Answered answered) const {
    ask(player.c_str(), kPropertiesInterface, "GetAll", g_variant_new("(s)", interface),
        G_VARIANT_TYPE("(a{sv})"), timeout, context, cancellable,
        [answered = std::move(answered)](CallResult<GVariantRef> reply) {
          if (reply) reply = GVariantRef(g_variant_get_child_value(reply->get(), 0));
          answered(std::move(reply));
        });
  }

  Result<GVariantRef> bus_call(const char* method, GVariant* parameters,
                               const GVariantType* reply_type) const {
    auto reply = call(kBusName, kBusPath, kBusName, method, parameters, reply_type);
    if (!reply) return fail(reply.error().message);
    return std::move(*reply);
  }

  // Every property of one of a player's interfaces, in one answer (a{sv}).
  CallResult<GVariantRef> all_properties(const std::string& player, const char* interface) const {
    auto reply = call(player.c_str(), kObjectPath, kPropertiesInterface, "GetAll",
                      g_variant_new("(s)", interface), G_VARIANT_TYPE("(a{sv})"));
    if (!reply) return std::unexpected(reply.error());
    return GVariantRef(g_variant_get_child_value(reply->get(), 0));
  }

 private:
  struct Question {
    GObjectRef<GCancellable> cancellable;
    Answered answered;
  };

  static void on_answer(GObject* connection, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Question> question(static_cast<Question*>(data));
    GError* error = nullptr;
    GVariantRef reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error));
    // Whoever asked has gone.
    if (g_cancellable_is_cancelled(question->cancellable.get())) {
      GErrorPtr dropped(error);
      return;
    }
    if (reply) {
      question->answered(std::move(reply));
    } else {
      question->answered(std::unexpected(failure_of(error)));
    }
  }

  GObjectRef<GDBusConnection> connection_;
};

// What one GetAll of the Player interface said, taken apart: only what the sessions read, its
// texts cut, so that a peer's huge answer is let go of as soon as it is read.
struct PlayerAnswer {
  Result<Metadata> metadata;
  Result<MediaPlaybackStatus> status;
  Result<std::int64_t> position;
  std::int64_t read_at;

  bool says_playing() const { return status && *status == MediaPlaybackStatus::Playing; }
};

PlayerAnswer player_answer(GVariant* properties, std::int64_t read_at) {
  const auto property = [&](const char* name) -> Result<GVariantRef> {
    GVariantRef value(g_variant_lookup_value(properties, name, nullptr));
    if (!value) return fail(std::string("no ") + name);
    return value;
  };
  auto metadata = property("Metadata");
  auto status = property("PlaybackStatus");
  auto position = property("Position");
  return PlayerAnswer{
      .metadata = metadata ? metadata_from(metadata->get()) : std::unexpected(metadata.error()),
      .status = status ? playback_status_from(status->get()) : std::unexpected(status.error()),
      .position =
          position ? ticks_from_microseconds(position->get()) : std::unexpected(position.error()),
      .read_at = read_at,
  };
}

// What the manager knows of one player over time; shared with the sessions it hands out, all on
// the manager's thread.
struct PlayerRecord {
  std::string name;   // org.mpris.MediaPlayer2.…
  std::string owner;  // the unique name of the connection that owns it, which sends signals
  std::optional<MediaPlaybackStatus> status;  // as last signalled or read; none: not known
  bool status_known = false;             // read or signalled since it appeared or was invalidated
  bool appeared_later = false;           // not there when the manager started
  std::uint64_t started_playing = 0;     // the manager's change count when it last began to play
  std::uint64_t paused = 0;              // … when it was last paused
  std::optional<MediaAppInfo> app_info;  // read once
  std::string track;                     // what tells its current track apart, as signalled
  // The position's stamp: the last value read, when it was first read, and the last event that
  // sets a position anew (a seek, a change of state or of track).
  std::optional<std::int64_t> position;
  std::int64_t position_read_at = 0;
  std::int64_t position_event_at = 0;
  // Its last GetAll of the Player interface, while that said it did not play; let go of at
  // anything it signals.
  std::optional<PlayerAnswer> still_answer;
  // Its GetAll of the Player interface at the last round of questions it was asked in, read when
  // it came; a failure that says so when it did not answer in time.
  std::optional<CallResult<PlayerAnswer>> answer;
  // It did not answer a question in time: not waited for again until it answers one after all
  // or gets a new owner.
  bool unanswered = false;
  // It signalled something since it did not answer: asked once more, without waiting for it.
  bool readmitted = false;
  // Asked since it last signalled something (or appeared): a round that only lists the players
  // asks it again only while it plays.
  bool asked = false;
  // The questions a round waits for, not answered yet: a round that gave way leaves them open
  // for the next to wait for, until `wait_until`. Their answers come with `waited_question`.
  std::size_t open_questions = 0;
  std::uint64_t waited_question = 0;
  std::chrono::steady_clock::time_point wait_until;
  bool carried = false;           // left open by a round that gave way, and not concluded since
  std::size_t questions_out = 0;  // every question of it, waited for or not, not answered yet

  // The stamp of a position read at `read_at`: players that do not move their Position while
  // they play keep the stamp of when it last changed, so that the position moves on from there.
  std::int64_t stamp_position(std::int64_t value, std::int64_t read_at) {
    if (position != value) {
      position = value;
      position_read_at = read_at;
    }
    return std::max(position_read_at, position_event_at);
  }
};

class BytesReader final : public MediaStreamReader {
 public:
  explicit BytesReader(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  Result<std::uint32_t> load(std::uint32_t count) override {
    loaded_ = std::min<std::size_t>(count, bytes_->size());
    return static_cast<std::uint32_t>(loaded_);
  }
  Result<> read_bytes(std::span<std::uint8_t> buffer) override {
    if (buffer.size() > loaded_) return fail("fewer bytes loaded than asked for");
    std::copy_n(bytes_->begin(), buffer.size(), buffer.begin());
    return {};
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::size_t loaded_ = 0;
};

// The cover, read in full when it is opened.
class BytesStream final : public MediaReadStream {
 public:
  explicit BytesStream(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  Result<std::uint64_t> size() override { return bytes_->size(); }
  Result<std::unique_ptr<MediaStreamReader>> create_reader() override {
    return std::make_unique<BytesReader>(bytes_);
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// Local covers (files, data: URLs) are read at once, unless they have to be made smaller first;
// that, and downloads, run on the fetcher's thread.
class ArtUrlThumbnail final : public MediaThumbnail {
 public:
  ArtUrlThumbnail(std::string url, std::shared_ptr<CoverFetcher> fetcher)
      : url_(std::move(url)), fetcher_(std::move(fetcher)) {}

  Result<std::unique_ptr<MediaReadStream>> open_read() override {
    if (!downloaded() && !fetcher_->has(url_)) {
      auto bytes = read_art(url_, ArtLimits{});
      if (!bytes) return std::unexpected(bytes.error());
      if (!cover_needs_fitting(*bytes)) return std::make_unique<BytesStream>(std::move(*bytes));
    }
    auto bytes = fetcher_->take(url_);
    if (!bytes) return std::unique_ptr<MediaReadStream>();  // still on its way
    if (!*bytes) return std::unexpected(bytes->error());
    return std::make_unique<BytesStream>(std::move(**bytes));
  }

  std::string source() const override { return url_; }

 private:
  bool downloaded() const {
    GCharPtr scheme(g_uri_parse_scheme(url_.c_str()));
    return scheme && (g_ascii_strcasecmp(scheme.get(), "http") == 0 ||
                      g_ascii_strcasecmp(scheme.get(), "https") == 0);
  }

  std::string url_;
  std::shared_ptr<CoverFetcher> fetcher_;
};

// A text property of an a{sv} dictionary; empty when missing or not a string.
std::string text_property(GVariant* properties, const char* name) {
  GVariantRef value(g_variant_lookup_value(properties, name, G_VARIANT_TYPE_STRING));
  if (!value) return {};
  gsize length = 0;
  const char* text = g_variant_get_string(value.get(), &length);
  return player_text({text, length});
}

// How the player presents itself, from a GetAll of the root interface.
MediaAppInfo app_info_from(GVariant* properties) {
  return MediaAppInfo{
      .identity = text_property(properties, "Identity"),
      .desktop_entry = text_property(properties, "DesktopEntry"),
  };
}

// The track's id and title, as text: what tells one track from the next. Cut as the texts
// shown are, so that a huge title is not kept a second time.
std::string track_of(GVariant* metadata) {
  std::string track;
  for (const char* key : {"mpris:trackid", "xesam:title"}) {
    if (GVariantRef value(g_variant_lookup_value(metadata, key, nullptr)); value) {
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
        gsize length = 0;
        const char* text = g_variant_get_string(value.get(), &length);
        track += player_text({text, length});
      } else {
        GCharPtr text(g_variant_print(value.get(), FALSE));
        track += player_text(text.get());
      }
    }
    track += '\n';
  }
  return track;
}

class MprisSession final : public MediaSession {
 public:
  MprisSession(std::shared_ptr<const Bus> bus, std::shared_ptr<PlayerRecord> player,
               std::shared_ptr<CoverFetcher> fetcher)
      : bus_(std::move(bus)), player_(std::move(player)), fetcher_(std::move(fetcher)) {}

  Result<std::string> app_id() override { return player_->name.substr(kNamePrefix.size()); }

  Result<MediaAppInfo> app_info() override {
    if (player_->app_info) return *player_->app_info;
    if (player_->unanswered || player_->open_questions > 0) {
      no_answer_ = true;
      return fail("the player did not answer in time");
    }
    // The manager asked for it with the player's first answer; this asks again when that failed.
    auto properties = bus_->all_properties(player_->name, kRootInterface);
    if (!properties) {
      no_answer_ = properties.error().no_answer;
      player_->unanswered = no_answer_;
      return fail(properties.error().message);
    }
    player_->app_info = app_info_from(properties->get());
    return *player_->app_info;
  }

  Result<MediaProperties> media_properties() override {
    const auto& answer = read();
    if (!answer) return std::unexpected(answer.error());
    if (!answer->metadata) return std::unexpected(answer->metadata.error());
    const Metadata& metadata = *answer->metadata;
    Result<std::shared_ptr<MediaThumbnail>> thumbnail = nullptr;
    if (!metadata.art_url) {
      thumbnail = std::unexpected(metadata.art_url.error());
    } else if (*metadata.art_url) {
      thumbnail = std::make_shared<ArtUrlThumbnail>(**metadata.art_url, fetcher_);
    }
    return MediaProperties{
        .title = metadata.title,
        .artist = metadata.artist,
        .album_title = metadata.album,
        .thumbnail = std::move(thumbnail),
    };
  }

  Result<MediaPlaybackInfo> playback_info() override {
    const auto& answer = read();
    if (!answer) return std::unexpected(answer.error());
    return MediaPlaybackInfo{.status = answer->status};
  }

  Result<MediaTimelineProperties> timeline_properties() override {
    const auto& answer = read();
    if (!answer) return std::unexpected(answer.error());
    Result<std::int64_t> end_time = fail("no Metadata");
    if (answer->metadata) end_time = answer->metadata->length;
    Result<std::int64_t> stamp = answer->read_at;
    if (answer->position) stamp = player_->stamp_position(*answer->position, answer->read_at);
    return MediaTimelineProperties{
        .end_time = std::move(end_time),
        .position = answer->position,
        .last_updated_time = stamp,
    };
  }

  Result<bool> try_toggle_play_pause() override { return transport("PlayPause"); }
  Result<bool> try_skip_next() override { return transport("Next"); }
  Result<bool> try_skip_previous() override { return transport("Previous"); }

  bool did_not_answer() const override { return no_answer_; }

 private:
  // The player's one answer for this session, taken at the first read: the manager's last
  // question to it.
  const Result<PlayerAnswer>& read() {
    if (answer_) return *answer_;
    // Asked again only once it shows signs of life: until then every read says so at once.
    if (player_->unanswered) {
      no_answer_ = true;
      answer_ = fail("the player did not answer in time");
      return *answer_;
    }
    // Asked by a round that gave way before it answered: its answer comes to a later one.
    if (player_->open_questions > 0) {
      no_answer_ = true;
      answer_ = fail("the player has not answered yet");
      return *answer_;
    }
    // Players signal every change of their properties but Position, and a jump of Position with
    // Seeked; Position moves on by itself only while they play. So one that does not play and
    // has signalled nothing since its last answer would answer the same again: that answer
    // stands, and an idle player costs a pass no call of its own. It stands as read now, so the
    // position is stamped as a fresh read would stamp it.
    if (player_->still_answer) {
      PlayerAnswer standing = *player_->still_answer;
      standing.read_at = now();
      answer_ = std::move(standing);
      return *answer_;
    }
    if (player_->answer) {
      const auto& asked = *player_->answer;
      if (!asked) {
        no_answer_ = asked.error().no_answer;
        answer_ = fail(asked.error().message);
      } else {
        answer_ = *asked;
      }
      return *answer_;
    }
    // Not asked by the manager (it has left since, say): asked here.
    auto properties = bus_->all_properties(player_->name, kPlayerInterface);
    if (!properties) {
      no_answer_ = properties.error().no_answer;
      player_->unanswered = no_answer_;
      answer_ = fail(properties.error().message);
      return *answer_;
    }
    answer_ = player_answer(properties->get(), now());
    if (!(*answer_)->says_playing()) player_->still_answer = **answer_;
    return *answer_;
  }

  Result<bool> transport(const char* method) {
    // One that did not answer in time (or not yet) still gets the request, should it come back,
    // but nobody waits for it: the request after this one reaches its player at once.
    if (player_->unanswered || player_->open_questions > 0) {
      bus_->send(player_->name.c_str(), kPlayerInterface, method);
      no_answer_ = true;
      return fail("the player did not answer in time");
    }
    auto reply = bus_->call(player_->name.c_str(), kObjectPath, kPlayerInterface, method, nullptr,
                            G_VARIANT_TYPE_UNIT);
    if (!reply) {
      no_answer_ = reply.error().no_answer;
      player_->unanswered = no_answer_;
      return fail(reply.error().message);
    }
    return true;
  }

  std::shared_ptr<const Bus> bus_;
  std::shared_ptr<PlayerRecord> player_;  // calls go to its well-known name, whoever owns it
  std::shared_ptr<CoverFetcher> fetcher_;
  std::optional<Result<PlayerAnswer>> answer_;
  bool no_answer_ = false;
};

using Subscription = SignalSubscription;

class MprisManager final : public MediaSessionManager {
 public:
  static Result<std::shared_ptr<MprisManager>> create() {
    auto bus = connect();
    if (!bus) return std::unexpected(bus.error());
    auto manager =
        std::make_shared<MprisManager>(std::move(*bus), GMainContextRef(g_main_context_new()));
    if (auto listed = manager->start(); !listed) return std::unexpected(listed.error());
    return manager;
  }

  // A connection of its own to the session bus.
  static Result<std::shared_ptr<const Bus>> connect() {
    GError* error = nullptr;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!address) return fail("no session bus: " + take_message(error));
    GObjectRef<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!connection) return fail("cannot connect to the session bus: " + take_message(error));
    return std::make_shared<const Bus>(std::move(connection));
  }

  MprisManager(std::shared_ptr<const Bus> bus, GMainContextRef context)
      : bus_(std::move(bus)), context_(std::move(context)) {}
  MprisManager(const MprisManager&) = delete;
  MprisManager& operator=(const MprisManager&) = delete;

  ~MprisManager() override {
    subscriptions_.clear();
    // Questions still open end as cancelled, each once its context runs, without touching this.
    g_cancellable_cancel(cancellable_.get());
    // Signals already queued hold references to the context; running them lets them go.
    drain();
    drain_answers();
  }

  Result<std::shared_ptr<MediaSession>> current_session() override {
    // A failed settling leaves nothing for the list to reuse.
    list_settled_ = false;
    if (auto settled = settle(Ask::bus); !settled) return std::unexpected(settled.error());
    list_settled_ = true;
    const PlayerRecord* current = choose_current();
    if (!current) return std::shared_ptr<MediaSession>();
    return session_of(*current);
  }

  Result<MediaSessionList> sessions() override {
    // Asked for right after the current session, as a pass does when that one does not play,
    // the list comes from the same settling of the bus: one round trip a pass, not two.
    const Ask ask = std::exchange(list_settled_, false) ? Ask::queue : Ask::bus;
    if (auto settled = settle(ask); !settled) return std::unexpected(settled.error());
    std::vector<std::shared_ptr<MediaSession>> sessions;
    for (const auto& player : players_)
      sessions.push_back(session_of(*player));
    return MediaSessionList(std::move(sessions));
  }

  std::function<void()> give_way_when(std::function<bool()> wanted) override {
    wanted_ = std::move(wanted);
    return [answers = answers_] { g_main_context_wakeup(answers.get()); };
  }

 private:
  std::shared_ptr<MediaSession> session_of(const PlayerRecord& player) {
    const auto found = std::ranges::find(players_, &player, &std::shared_ptr<PlayerRecord>::get);
    return std::make_shared<MprisSession>(bus_, *found, fetcher_);
  }

  // The player that began to play last and still plays; else the first that plays; else the
  // one paused last (the first paused when none was paused while watched); else the first. In
  // each of these a player that answers comes before one that did not: one that hung while it
  // played hides no other that plays, but is kept while nothing outplays it.
  const PlayerRecord* choose_current() const {
    for (const auto status : {MediaPlaybackStatus::Playing, MediaPlaybackStatus::Paused}) {
      const auto stamp = [status](const PlayerRecord& player) {
        return status == MediaPlaybackStatus::Playing ? player.started_playing : player.paused;
      };
      for (const bool unanswered : {false, true}) {
        const PlayerRecord* best = nullptr;
        for (const auto& player : players_) {
          if (player->status != status || player->unanswered != unanswered) continue;
          if (!best || stamp(*player) > stamp(*best)) best = player.get();
        }
        if (best) return best;
      }
    }
    const auto answering =
        std::ranges::find_if(players_, [](const auto& player) { return !player->unanswered; });
    if (answering != players_.end()) return answering->get();
    return players_.empty() ? nullptr : players_.front().get();
  }

  // Watches players come and go, their status and track change and their seeks, then lists
  // those already there.
  Result<> start() {
    subscriptions_ = watch(*bus_);

    auto names = bus_->bus_call("ListNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!names) return std::unexpected(names.error());
    std::vector<std::string> players;
    GVariantRef list(g_variant_get_child_value(names->get(), 0));
    for (gsize i = 0, count = g_variant_n_children(list.get()); i < count; ++i) {
      GVariantRef name(g_variant_get_child_value(list.get(), i));
      const char* text = g_variant_get_string(name.get(), nullptr);
      if (is_player_name(text)) players.emplace_back(text);
    }
    std::ranges::sort(players);
    for (const std::string& name : players) {
      auto owner =
          bus_->bus_call("GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"));
      if (!owner) continue;  // gone again already
      const char* unique = nullptr;
      g_variant_get(owner->get(), "(&s)", &unique);
      set_owner(name, unique);
    }
    // Changes signalled while the list was taken are newer than it.
    drain();
    for (auto& player : players_)
      player->appeared_later = false;
    ask_players(Ask::bus);
    return {};
  }

  // The signals of `bus` that tell of players coming and going and changing, delivered to
  // context_.
  std::vector<Subscription> watch(const Bus& bus) {
    using SignalHandler = void (*)(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant*, gpointer);
    std::vector<Subscription> subscriptions;
    const auto subscribe = [&](const char* sender, const char* interface, const char* member,
                               const char* path, const char* arg0, GDBusSignalFlags flags,
                               SignalHandler handler) {
      subscriptions.emplace_back(bus.connection(), g_dbus_connection_signal_subscribe(
                                                       bus.connection(), sender, interface, member,
                                                       path, arg0, flags, handler, this, nullptr));
    };
    g_main_context_push_thread_default(context_.get());
    subscribe(kBusName, kBusName, "NameOwnerChanged", kBusPath, "org.mpris.MediaPlayer2",
              G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, &MprisManager::on_name_owner_changed);
    subscribe(nullptr, kPropertiesInterface, "PropertiesChanged", kObjectPath, kPlayerInterface,
              G_DBUS_SIGNAL_FLAGS_NONE, &MprisManager::on_properties_changed);
    subscribe(nullptr, kPlayerInterface, "Seeked", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
              &MprisManager::on_seeked);
    g_main_context_pop_thread_default(context_.get());
    return subscriptions;
  }

  // GDBus keeps a connection's read buffer as large as the largest message the connection has
  // received, for as long as it lives: after a huge message (a peer's title of megabytes) the
  // manager goes on over a new connection, and the old one, with its buffer, goes once the
  // answers still due on it are (kLateAnswerWindow).
  void note_size(GVariant* message) {
    if (g_variant_get_size(message) > kHugeMessageBytes) replace_bus_ = true;
  }

  void replace_bus() {
    auto bus = connect();
    if (!bus) return;  // tried again at the next call
    replace_bus_ = false;
    auto subscriptions = watch(**bus);
    // Each bus has handled everything sent before its ping: the new one its subscriptions, the
    // old one every signal it had for this connection, which draining then takes. A signal may
    // come twice meanwhile; none is lost.
    for (const Bus* each : {bus->get(), bus_.get()}) {
      (void)each->call(kBusName, kBusPath, "org.freedesktop.DBus.Peer", "Ping", nullptr,
                       G_VARIANT_TYPE_UNIT);
    }
    drain();
    subscriptions_ = std::move(subscriptions);
    retired_ = std::exchange(bus_, std::move(*bus));
    retired_at_ = std::chrono::steady_clock::now();
  }

  // Where settling learns of the changes: from the bus (a round trip), or from what has reached
  // this process.
  enum class Ask { bus, queue };

  // Applies every change the bus reported before this call; with no player known, or asked to,
  // those that have reached this process. Then asks the players whose answers the sessions of
  // this call need.
  Result<> settle(Ask ask) {
    const auto now = std::chrono::steady_clock::now();
    if (retired_ && now - retired_at_ > kLateAnswerWindow) retired_.reset();
    // The one before goes with a replacement: not before every question that a round waits for
    // on it has had its time.
    if (replace_bus_ && (!retired_ || now - retired_at_ >= kMprisCallTimeout)) replace_bus();
    // The bus answers a ping only after it has sent this connection every signal it received
    // before the ping, so draining afterwards sees all of them. Without a player the only change
    // is one appearing, which a later call sees as well: a desktop where nothing plays is asked
    // about every second, and then costs the bus nothing.
    if (!players_.empty() && ask == Ask::bus) {
      auto pong = bus_->call(kBusName, kBusPath, "org.freedesktop.DBus.Peer", "Ping", nullptr,
                             G_VARIANT_TYPE_UNIT);
      if (!pong) return fail(pong.error().message);
    }
    drain();
    drain_answers();
    ask_players(ask);
    return {};
  }

  void drain() {
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
  }

  // Answers that came after their round: those players answer again.
  void drain_answers() {
    while (g_main_context_iteration(answers_.get(), FALSE)) {
    }
  }

  // Asks, all at once, every player whose answer a session may need: each one that has no
  // standing answer and has answered so far (with a round trip to the bus, also those asked
  // before, as a playing position moves on; else only those not asked since they signalled
  // something). Then waits for the answers together, for kMprisCallTimeout at most: one that has
  // not answered by then did not answer in time, and is not waited for again until it answers
  // after all; a signal of it only has it asked again without waiting. A round that gives way
  // (see give_way_when) leaves its questions open for the next round. Players that appeared, or
  // whose status was invalidated, say it in their answer; one that appears playing or paused has
  // just begun to.
  void ask_players(Ask ask) {
    // Answers that came after a round that gave way, before this one.
    for (const auto& player : players_) {
      if (player->carried && player->open_questions == 0) conclude(*player, false);
    }
    std::vector<std::shared_ptr<PlayerRecord>> waited;
    for (const auto& player : players_) {
      if (player->open_questions > 0) {
        waited.push_back(player);  // still waited for, for what is left of its time
        continue;
      }
      if (player->unanswered) {
        // A signal says it is there, not that it answers: asked with nobody waiting, its answer
        // (within kLateAnswerWindow) has it waited for again. One question out at a time.
        if (std::exchange(player->readmitted, false) && player->questions_out == 0) {
          ask_player(player, Interface::player, false);
        }
        continue;
      }
      if (player->still_answer) continue;
      if (ask == Ask::queue && player->asked) continue;
      player->asked = true;
      player->answer.reset();
      player->waited_question = ++questions_;
      player->wait_until = std::chrono::steady_clock::now() + kMprisCallTimeout;
      ask_player(player, Interface::player, true);
      if (!player->app_info) ask_player(player, Interface::root, true);
      waited.push_back(player);
    }
    if (waited.empty()) return;
    wait_for_answers(waited);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& player : waited) {
      if (player->open_questions == 0) {
        conclude(*player, false);
      } else if (now < player->wait_until) {
        player->carried = true;  // given way: the next round waits for the rest of its time
      } else {
        player->open_questions = 0;
        player->waited_question = 0;
        conclude(*player, true);
      }
    }
  }

  // Takes what the player's answer to the questions it was waited for says, once all came or
  // its time is up.
  void conclude(PlayerRecord& player, bool timed_out) {
    player.carried = false;
    if (!player.answer) {
      player.answer = std::unexpected(CallFailure{"the player did not answer in time", true});
    }
    const auto& answer = *player.answer;
    player.unanswered = timed_out || (!answer && answer.error().no_answer);
    if (player.status_known) return;
    player.status_known = true;
    if (!answer) return;
    const auto& status = answer->status;
    if (player.appeared_later) {
      set_status(player, status ? std::optional(*status) : std::nullopt);
    } else {
      player.status = status ? std::optional(*status) : std::nullopt;
    }
  }

  enum class Interface { player, root };

  // Who was asked what; the question a round waits for, or 0.
  struct Asked {
    std::weak_ptr<PlayerRecord> player;
    std::string owner;
    Interface interface;
    std::uint64_t question;
  };

  // One question, which a round waits for or not.
  void ask_player(const std::shared_ptr<PlayerRecord>& player, Interface interface, bool waited) {
    if (waited) ++player->open_questions;
    ++player->questions_out;
    bus_->ask_all_properties(
        player->name, interface == Interface::player ? kPlayerInterface : kRootInterface,
        kLateAnswerWindow, answers_.get(), cancellable_.get(),
        [this,
         asked = Asked{player, player->owner, interface, waited ? player->waited_question : 0}](
            CallResult<GVariantRef> reply) { take_answer(asked, std::move(reply)); });
  }

  void take_answer(const Asked& asked, CallResult<GVariantRef> reply) {
    const auto player = asked.player.lock();
    // Gone, or the name is another process's now.
    if (!player || player->owner != asked.owner) return;
    --player->questions_out;
    if (reply) note_size(reply->get());
    if (asked.interface == Interface::root && reply && !player->app_info) {
      player->app_info = app_info_from(reply->get());
    }
    if (asked.question == 0 || asked.question != player->waited_question) {
      // Late, or not waited for, but an answer: it is asked afresh, and waited for, at the next
      // round.
      if (reply || !reply.error().no_answer) {
        player->unanswered = false;
        player->asked = false;
      }
      return;
    }
    if (--player->open_questions == 0) player->waited_question = 0;
    if (asked.interface == Interface::root) return;
    if (!reply) {
      player->answer = std::unexpected(std::move(reply.error()));
      return;
    }
    PlayerAnswer answer = player_answer(reply->get(), now());
    if (!answer.says_playing()) player->still_answer = answer;
    player->answer = std::move(answer);
  }

  // Runs the answers as they come, until every player of `waited` has answered, the last of their
  // times has passed, or the round is to give way.
  void wait_for_answers(const std::vector<std::shared_ptr<PlayerRecord>>& waited) {
    const auto open = [&] {
      return std::ranges::any_of(waited,
                                 [](const auto& player) { return player->open_questions > 0; });
    };
    auto until = std::chrono::steady_clock::now();
    for (const auto& player : waited)
      until = std::max(until, player->wait_until);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    bool timed_out = false;
    AttachedSource timer(g_timeout_source_new(static_cast<guint>(std::max<long>(left.count(), 0))));
    g_source_set_callback(
        timer.get(),
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer.get(), answers_.get());
    while (open() && !timed_out && !(wanted_ && wanted_()))
      g_main_context_iteration(answers_.get(), TRUE);
  }

  void set_status(PlayerRecord& player, std::optional<MediaPlaybackStatus> status) {
    if (player.status == status) return;
    player.status = status;
    player.position_event_at = now();
    if (status == MediaPlaybackStatus::Playing) player.started_playing = ++changes_;
    if (status == MediaPlaybackStatus::Paused) player.paused = ++changes_;
  }

  void set_owner(const std::string& name, std::string owner) {
    const auto found = std::ranges::find(players_, name, &PlayerRecord::name);
    auto player =
        found != players_.end() ? *found : players_.emplace_back(std::make_shared<PlayerRecord>());
    // A new owner is another process, such as the player restarted: nothing known of the one
    // before (its names, track, position, when it began to play, its last answer) is known of it.
    if (player->owner != owner) *player = PlayerRecord{.name = name, .owner = std::move(owner)};
    player->status_known = false;
    player->asked = false;
    player->appeared_later = true;
  }

  template <class Change>
  void for_each_sent_by(const gchar* sender, Change change) {
    if (!sender) return;
    for (auto& player : players_) {
      if (player->owner == sender) change(*player);
    }
  }

  static void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar*, GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (!is_player_name(name)) return;
    auto& manager = *static_cast<MprisManager*>(self);
    if (*new_owner == '\0') {
      const auto gone = std::ranges::find(manager.players_, name, &PlayerRecord::name);
      if (gone == manager.players_.end()) return;
      // Sessions handed out before may outlive it: they ask the player, which has gone.
      (*gone)->still_answer.reset();
      (*gone)->answer.reset();
      (*gone)->unanswered = false;
      (*gone)->open_questions = 0;
      manager.players_.erase(gone);
    } else {
      manager.set_owner(name, new_owner);
    }
  }

  static void on_properties_changed(GDBusConnection*, const gchar* sender, const gchar*,
                                    const gchar*, const gchar*, GVariant* parameters,
                                    gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    auto& manager = *static_cast<MprisManager*>(self);
    manager.note_size(parameters);
    GVariantRef changed(g_variant_get_child_value(parameters, 1));
    GVariantRef invalidated(g_variant_get_child_value(parameters, 2));
    GVariantRef status(g_variant_lookup_value(changed.get(), "PlaybackStatus", nullptr));
    // Metadata of another type than a{sv} tells no track (GetAll's reading then reports it).
    GVariantRef metadata(g_variant_lookup_value(changed.get(), "Metadata", G_VARIANT_TYPE_VARDICT));
    bool status_invalidated = false;
    bool metadata_invalidated = false;
    for (gsize i = 0, count = g_variant_n_children(invalidated.get()); i < count; ++i) {
      GVariantRef name(g_variant_get_child_value(invalidated.get(), i));
      const char* text = g_variant_get_string(name.get(), nullptr);
      status_invalidated |= std::strcmp(text, "PlaybackStatus") == 0;
      metadata_invalidated |= std::strcmp(text, "Metadata") == 0;
    }
    manager.for_each_sent_by(sender, [&](PlayerRecord& player) {
      player.still_answer.reset();
      player.readmitted = player.unanswered;
      player.asked = false;
      // A new track starts its position anew; players also resend the same track's metadata
      // (a cover that came late), which changes nothing.
      if (metadata_invalidated || (metadata && track_of(metadata.get()) != player.track)) {
        player.track = metadata ? track_of(metadata.get()) : std::string();
        player.position_event_at = now();
      }
      if (status) {
        auto parsed = playback_status_from(status.get());
        manager.set_status(player, parsed ? std::optional(*parsed) : std::nullopt);
        player.status_known = true;
      } else if (status_invalidated) {
        player.status_known = false;
      }
    });
  }

  static void on_seeked(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar*, GVariant*, gpointer self) {
    static_cast<MprisManager*>(self)->for_each_sent_by(sender, [](PlayerRecord& player) {
      player.still_answer.reset();
      player.readmitted = player.unanswered;
      player.asked = false;
      player.position_event_at = now();
    });
  }

  std::shared_ptr<const Bus> bus_;
  bool replace_bus_ = false;            // it has received a huge message
  std::shared_ptr<const Bus> retired_;  // the one before, while answers may still come on it
  std::chrono::steady_clock::time_point retired_at_;
  GMainContextRef context_;  // where the watched signals are delivered, drained at each call
  // Where the players' answers arrive: run while a round waits for them, drained at each call.
  GMainContextRef answers_{g_main_context_new()};
  GObjectRef<GCancellable> cancellable_{g_cancellable_new()};  // the open questions, at the end
  std::uint64_t questions_ = 0;   // the last question a round waited for
  std::function<bool()> wanted_;  // whether a round is to give way
  std::shared_ptr<CoverFetcher> fetcher_ = std::make_shared<CoverFetcher>();
  std::vector<std::shared_ptr<PlayerRecord>> players_;
  std::uint64_t changes_ = 0;
  bool list_settled_ = false;  // the last call was current_session: the list may use its settling
  std::vector<Subscription> subscriptions_;
};

}  // namespace

}  // namespace orvelle::platform::mpris

namespace orvelle::platform {

Result<std::shared_ptr<MediaSessionManager>> request_media_session_manager() {
  auto manager = mpris::MprisManager::create();
  if (!manager) return std::unexpected(manager.error());
  return std::shared_ptr<MediaSessionManager>(std::move(*manager));
}

}  // namespace orvelle::platform
