/*
 * Lists the MPRIS media players on the session bus and exposes each one as a MediaSession.
 * MprisManager opens its own bus connection and subscribes to NameOwnerChanged and
 * PropertiesChanged on a private GMainContext that no loop runs. Signals queue there and are
 * applied only when start or settle drains the context, so players_ changes only during those
 * calls. Sessions share the Bus and hold a well-known name; every property is read afresh with a
 * blocking call. The current session is the player whose playback status changed most recently, or
 * the first in players_. Cover bytes are fetched only when a thumbnail is opened.
 */
#include "platform/linux/mpris/mpris_sessions.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/gdbus_handles.h"
#include "platform/linux/mpris/art_reader.h"
#include "platform/linux/mpris/mpris_values.h"

namespace orvelle::platform::mpris {
namespace {

constexpr std::string_view kNamePrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

bool is_player_name(std::string_view name) {
  // Something must follow the prefix, so the bare prefix is not a player name.
  return name.size() > kNamePrefix.size() && name.starts_with(kNamePrefix);
}

// The connection that one manager and its sessions share; closed when the last of them goes.
class Bus {
 public:
  explicit Bus(GObjectRef<GDBusConnection> connection) : connection_(std::move(connection)) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  // Runs when the last manager or session holding the shared Bus lets go of it; the close is
  // started without waiting for it to finish.
  ~Bus() { g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr); }

  GDBusConnection* connection() const { return connection_.get(); }

  // A method call that waits at most kMprisCallTimeout. `parameters` may be floating; it is
  // consumed.
  Result<GVariantRef> call(const char* destination, const char* path, const char* interface,
                           const char* method, GVariant* parameters,
                           const GVariantType* reply_type) const {
    GError* error = nullptr;
    // NO_AUTO_START keeps a call to a player that has quit from starting it through bus
    // activation. GDBus takes the timeout in milliseconds.
    GVariantRef reply(
        g_dbus_connection_call_sync(connection_.get(), destination, path, interface, method,
                                    parameters, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    static_cast<gint>(kMprisCallTimeout.count()), nullptr, &error));
    if (!reply) return fail(take_message(error));
    return reply;
  }

  // One property of a player's Player interface, read afresh.
  Result<GVariantRef> player_property(const std::string& player, const char* property) const {
    auto reply = call(player.c_str(), kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", kPlayerInterface, property), G_VARIANT_TYPE("(v)"));
    if (!reply) return std::unexpected(reply.error());
    GVariant* value = nullptr;
    // "(v)" unwraps the Get reply and returns a new reference, which GVariantRef then owns.
    g_variant_get(reply->get(), "(v)", &value);
    return GVariantRef(value);
  }

 private:
  GObjectRef<GDBusConnection> connection_;
};

class BytesReader final : public MediaStreamReader {
 public:
  explicit BytesReader(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  Result<std::uint32_t> load(std::uint32_t count) override {
    // The request is clamped to the cover's size: asking for 4096 bytes of a 1000-byte cover loads
    // 1000.
    loaded_ = std::min<std::size_t>(count, bytes_->size());
    return static_cast<std::uint32_t>(loaded_);
  }
  Result<> read_bytes(std::span<std::uint8_t> buffer) override {
    // Copies from the first byte of the cover; asking for more than was loaded fails.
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
    // Readers share the bytes, so they stay valid even if the stream goes first.
    return std::make_unique<BytesReader>(bytes_);
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

class ArtUrlThumbnail final : public MediaThumbnail {
 public:
  explicit ArtUrlThumbnail(std::string url) : url_(std::move(url)) {}
  Result<std::unique_ptr<MediaReadStream>> open_read() override {
    // The whole cover is read with default limits before any stream exists.
    auto bytes = read_art(url_, ArtLimits{});
    if (!bytes) return std::unexpected(bytes.error());
    return std::make_unique<BytesStream>(std::move(*bytes));
  }

 private:
  std::string url_;
};

class MprisSession final : public MediaSession {
 public:
  MprisSession(std::shared_ptr<const Bus> bus, std::string name)
      : bus_(std::move(bus)), name_(std::move(name)) {}

  // The app id is the name without the prefix: "org.mpris.MediaPlayer2.player" gives "player".
  Result<std::string> app_id() override { return name_.substr(kNamePrefix.size()); }

  Result<MediaProperties> media_properties() override {
    auto metadata = read_metadata();
    if (!metadata) return std::unexpected(metadata.error());
    // An unreadable art URL fails only the thumbnail field, a missing URL leaves the thumbnail
    // null, and a present URL gets a lazy thumbnail.
    Result<std::shared_ptr<MediaThumbnail>> thumbnail = nullptr;
    if (!metadata->art_url) {
      thumbnail = std::unexpected(metadata->art_url.error());
    } else if (*metadata->art_url) {
      thumbnail = std::make_shared<ArtUrlThumbnail>(**metadata->art_url);
    }
    return MediaProperties{
        .title = std::move(metadata->title),
        .artist = std::move(metadata->artist),
        .album_title = std::move(metadata->album),
        .thumbnail = std::move(thumbnail),
    };
  }

  Result<MediaPlaybackInfo> playback_info() override {
    auto status = bus_->player_property(name_, "PlaybackStatus");
    if (!status) return std::unexpected(status.error());
    return MediaPlaybackInfo{.status = playback_status_from(status->get())};
  }

  Result<MediaTimelineProperties> timeline_properties() override {
    auto metadata = read_metadata();
    if (!metadata) return std::unexpected(metadata.error());
    // Players do not signal position changes, so the position is asked for every time and is
    // true at the moment it is read.
    auto position = bus_->player_property(name_, "Position");
    // The timestamp is taken after the Position reply, so it goes with the value that was read.
    const std::int64_t read_at = ticks_since_1601(std::chrono::system_clock::now());
    // A failed Position read fails only that field; the rest is still returned.
    return MediaTimelineProperties{
        .end_time = std::move(metadata->length),
        .position =
            position ? ticks_from_microseconds(position->get()) : std::unexpected(position.error()),
        .last_updated_time = read_at,
    };
  }

  Result<bool> try_toggle_play_pause() override { return transport("PlayPause"); }
  Result<bool> try_skip_next() override { return transport("Next"); }
  Result<bool> try_skip_previous() override { return transport("Previous"); }

 private:
  Result<Metadata> read_metadata() const {
    auto value = bus_->player_property(name_, "Metadata");
    if (!value) return std::unexpected(value.error());
    return metadata_from(value->get());
  }

  Result<bool> transport(const char* method) const {
    // The call passes no arguments and expects an empty reply; success means only that the player
    // accepted the call.
    auto reply = bus_->call(name_.c_str(), kObjectPath, kPlayerInterface, method, nullptr,
                            G_VARIANT_TYPE_UNIT);
    if (!reply) return std::unexpected(reply.error());
    return true;
  }

  std::shared_ptr<const Bus> bus_;
  std::string name_;  // the well-known name, so calls reach whoever owns it now
};

// A signal subscription, cancelled when the owner goes; the manager's Bus keeps the connection.
using Subscription = SignalSubscription;

class MprisManager final : public MediaSessionManager {
 public:
  static Result<std::shared_ptr<MprisManager>> create() {
    GError* error = nullptr;
    // A connection of its own, rather than the shared session bus, so that closing it in Bus
    // leaves other users untouched; the message-bus flag makes it register with the bus.
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!address) return fail("no session bus: " + take_message(error));
    GObjectRef<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!connection) return fail("cannot connect to the session bus: " + take_message(error));
    auto manager = std::make_shared<MprisManager>(
        std::make_shared<const Bus>(std::move(connection)), GMainContextRef(g_main_context_new()));
    if (auto listed = manager->start(); !listed) return std::unexpected(listed.error());
    return manager;
  }

  MprisManager(std::shared_ptr<const Bus> bus, GMainContextRef context)
      : bus_(std::move(bus)), context_(std::move(context)) {}
  MprisManager(const MprisManager&) = delete;
  MprisManager& operator=(const MprisManager&) = delete;

  ~MprisManager() override {
    // Unsubscribing first stops new signals from queuing before the drain below.
    name_owner_changed_.reset();
    properties_changed_.reset();
    // Signals already queued hold references to the context; running them lets them go.
    drain();
  }

  Result<std::shared_ptr<MediaSession>> current_session() override {
    if (auto settled = settle(); !settled) return std::unexpected(settled.error());
    if (players_.empty()) return std::shared_ptr<MediaSession>();
    // max_element returns the first of equal maxima. With counters {0, 3, 5} the third player
    // wins; when all are 0, nothing has changed since the watch started and front is used.
    const auto latest = std::ranges::max_element(players_, {}, &Player::status_changed);
    const Player& current = latest->status_changed > 0 ? *latest : players_.front();
    return std::shared_ptr<MediaSession>(std::make_shared<MprisSession>(bus_, current.name));
  }

  Result<MediaSessionList> sessions() override {
    if (auto settled = settle(); !settled) return std::unexpected(settled.error());
    std::vector<std::shared_ptr<MediaSession>> sessions;
    for (const Player& player : players_) {
      sessions.push_back(std::make_shared<MprisSession>(bus_, player.name));
    }
    return MediaSessionList(std::move(sessions));
  }

 private:
  struct Player {
    std::string name;   // org.mpris.MediaPlayer2.…
    std::string owner;  // the unique name of the connection that owns it, which sends signals
    std::uint64_t status_changed = 0;  // when its status last changed, in watched changes
  };

  // Watches players come and go and their status change, then lists those already there.
  Result<> start() {
    // GDBus delivers a subscription's callbacks to the context that is thread-default when it
    // subscribes, so pushing context_ routes both signals into it.
    g_main_context_push_thread_default(context_.get());
    name_owner_changed_ =
        Subscription(bus_->connection(),
                     g_dbus_connection_signal_subscribe(
                         bus_->connection(), kBusName, kBusName, "NameOwnerChanged", kBusPath,
                         "org.mpris.MediaPlayer2", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
                         &MprisManager::on_name_owner_changed, this, nullptr));
    properties_changed_ = Subscription(
        bus_->connection(),
        g_dbus_connection_signal_subscribe(bus_->connection(), nullptr,
                                           "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                           kObjectPath, kPlayerInterface, G_DBUS_SIGNAL_FLAGS_NONE,
                                           &MprisManager::on_properties_changed, this, nullptr));
    g_main_context_pop_thread_default(context_.get());

    auto names =
        bus_->call(kBusName, kBusPath, kBusName, "ListNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!names) return std::unexpected(names.error());
    std::vector<std::string> players;
    GVariantRef list(g_variant_get_child_value(names->get(), 0));
    for (gsize i = 0, count = g_variant_n_children(list.get()); i < count; ++i) {
      GVariantRef name(g_variant_get_child_value(list.get(), i));
      const char* text = g_variant_get_string(name.get(), nullptr);
      if (is_player_name(text)) players.emplace_back(text);
    }
    // Sorting makes the initial order, and so the fallback front player, follow the names.
    std::ranges::sort(players);
    for (const std::string& name : players) {
      // The unique owner is needed because PropertiesChanged comes from the unique name, not the
      // well-known one.
      auto owner = bus_->call(kBusName, kBusPath, kBusName, "GetNameOwner",
                              g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"));
      if (!owner) continue;  // gone again already
      const char* unique = nullptr;
      // "&s" borrows the string from the reply; set_owner copies it into a std::string.
      g_variant_get(owner->get(), "(&s)", &unique);
      set_owner(name, unique);
    }
    // Changes signalled while the list was taken are newer than it.
    drain();
    return {};
  }

  // Applies every change the bus reported before this call.
  Result<> settle() {
    // The bus answers a ping only after it has sent this connection every signal it received
    // before the ping, so draining afterwards sees all of them.
    auto pong = bus_->call(kBusName, kBusPath, "org.freedesktop.DBus.Peer", "Ping", nullptr,
                           G_VARIANT_TYPE_UNIT);
    if (!pong) return std::unexpected(pong.error());
    drain();
    return {};
  }

  void drain() {
    // Non-blocking iterations run every queued callback and stop when none is left.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
  }

  void set_owner(const std::string& name, std::string owner) {
    const auto found = std::ranges::find(players_, name, &Player::name);
    // A known name keeps its status_changed and only takes the new owner; a new name is added with
    // 0.
    if (found != players_.end()) {
      found->owner = std::move(owner);
    } else {
      players_.push_back(Player{.name = name, .owner = std::move(owner)});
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
    // An empty new owner means the name was released, so the player is removed; otherwise it is
    // added or moved to the new owner.
    if (*new_owner == '\0') {
      std::erase_if(manager.players_, [&](const Player& p) { return p.name == name; });
    } else {
      manager.set_owner(name, new_owner);
    }
  }

  static void on_properties_changed(GDBusConnection*, const gchar* sender, const gchar*,
                                    const gchar*, const gchar*, GVariant* parameters,
                                    gpointer self) {
    // Only the PlaybackStatus entry matters, whether it arrives as a changed value or as
    // invalidated.
    if (!sender || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariantRef changed(g_variant_get_child_value(parameters, 1));
    GVariantRef invalidated(g_variant_get_child_value(parameters, 2));
    GVariantRef status(g_variant_lookup_value(changed.get(), "PlaybackStatus", nullptr));
    bool status_changed = status != nullptr;
    for (gsize i = 0, count = g_variant_n_children(invalidated.get()); i < count; ++i) {
      GVariantRef name(g_variant_get_child_value(invalidated.get(), i));
      if (std::strcmp(g_variant_get_string(name.get(), nullptr), "PlaybackStatus") == 0) {
        status_changed = true;
      }
    }
    if (!status_changed) return;
    auto& manager = *static_cast<MprisManager*>(self);
    // changes_ only grows, so a later change always gets a higher mark: A changes (1), B (2), then
    // A again (3) makes A current.
    ++manager.changes_;
    for (Player& player : manager.players_) {
      if (player.owner == sender) player.status_changed = manager.changes_;
    }
  }

  std::shared_ptr<const Bus> bus_;
  GMainContextRef context_;  // where the watched signals are delivered, drained at each call
  std::vector<Player> players_;
  std::uint64_t changes_ = 0;
  Subscription name_owner_changed_;
  Subscription properties_changed_;
};

}  // namespace

Result<std::shared_ptr<MediaSessionManager>> request_session_manager() {
  auto manager = MprisManager::create();
  if (!manager) return std::unexpected(manager.error());
  // Converts the manager to the interface pointer returned to callers.
  return std::shared_ptr<MediaSessionManager>(std::move(*manager));
}

}  // namespace orvelle::platform::mpris
