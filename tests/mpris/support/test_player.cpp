/*
 * Drives the Python MPRIS test player from C++. The constructor spawns it through ChildProcess and
 * waits for its "ready" line. Every scripting method calls control, a blocking call to
 * org.orvelle.TestPlayer at /org/mpris/MediaPlayer2 on the player's bus name that records a test
 * failure when it fails. The flags stopped_ and frozen_ let the destructor undo stop() or freeze()
 * before it sends SIGTERM. kill waits on a private main context until the bus reports the name
 * gone.
 */
#include "test_player.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace orvelle::testing {

// The track id is always the same object path, and artUrl is added only when art_url is non-empty;
// the result is floating, so the caller's builder or call sinks it.
GVariant* metadata_of(const TrackInfo& track) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "mpris:trackid",
                        g_variant_new_object_path("/org/orvelle/track"));
  g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(track.title.c_str()));
  GVariantBuilder artists;
  g_variant_builder_init(&artists, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& artist : track.artists)
    g_variant_builder_add(&artists, "s", artist.c_str());
  g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_builder_end(&artists));
  g_variant_builder_add(&builder, "{sv}", "xesam:album", g_variant_new_string(track.album.c_str()));
  g_variant_builder_add(&builder, "{sv}", "mpris:length", g_variant_new_int64(track.length_us));
  if (!track.art_url.empty()) {
    g_variant_builder_add(&builder, "{sv}", "mpris:artUrl",
                          g_variant_new_string(track.art_url.c_str()));
  }
  return g_variant_builder_end(&builder);
}

namespace {

std::vector<std::string> player_command(const std::string& suffix, const std::string& identity,
                                        const std::string& desktop_entry, NameClaim claim) {
  std::vector<std::string> argv{
      ORVELLE_TEST_PYTHON, std::string(ORVELLE_TEST_SCRIPTS) + "/mpris_test_player.py", suffix};
  // For suffix "a" and identity "A" the result is {python, script, "a", "Identity=A"}; --take-over
  // comes before any Key=Value argument.
  if (claim == NameClaim::TakeOver) argv.emplace_back("--take-over");
  if (!identity.empty()) argv.push_back("Identity=" + identity);
  if (!desktop_entry.empty()) argv.push_back("DesktopEntry=" + desktop_entry);
  return argv;
}

}  // namespace

TestPlayer::TestPlayer(std::string suffix) : TestPlayer(std::move(suffix), "", "") {}

TestPlayer::TestPlayer(std::string suffix, const std::string& identity,
                       const std::string& desktop_entry, NameClaim claim)
    : bus_name_("org.mpris.MediaPlayer2." + suffix),
      process_(player_command(suffix, identity, desktop_entry, claim)) {
  GError* error = nullptr;
  // The shared session connection comes back with a new reference, released in the destructor.
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection_) {
    ADD_FAILURE() << "no session bus: " << error->message;
    g_error_free(error);
    return;
  }
  // Without this, a closed shared connection would end the whole test process.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  // The player says so once it owns its name.
  EXPECT_EQ(process_.read_line(), "ready") << "the test player " << bus_name_ << " did not start";
}

TestPlayer::~TestPlayer() {
  // A process stopped by SIGSTOP does not act on SIGTERM until it is continued, and stop() waits
  // for the process to end, so it is resumed first.
  resume();
  thaw();
  process_.stop(SIGTERM);
  if (connection_) g_object_unref(connection_);
}

GVariant* TestPlayer::control(const char* method, GVariant* parameters, const GVariantType* reply) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      connection_, bus_name_.c_str(), "/org/mpris/MediaPlayer2", "org.orvelle.TestPlayer", method,
      parameters, reply, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  if (!answer) {
    ADD_FAILURE() << "the test player did not take " << method << ": " << error->message;
    g_error_free(error);
  }
  // Null on failure, so every caller unrefs only a non-null answer.
  return answer;
}

void TestPlayer::set(const char* property, GVariant* value) {
  if (GVariant* answer = control("Set", g_variant_new("(sv)", property, value), nullptr)) {
    g_variant_unref(answer);
  }
}

void TestPlayer::unset(const char* property) {
  if (GVariant* answer = control("Unset", g_variant_new("(s)", property), nullptr)) {
    g_variant_unref(answer);
  }
}

void TestPlayer::set_tracks(const std::vector<TrackInfo>& tracks) {
  GVariantBuilder list;
  // Each floating metadata_of value is sunk by the builder, and g_variant_new ends the builder
  // through "(av)".
  g_variant_builder_init(&list, G_VARIANT_TYPE("av"));
  for (const auto& track : tracks)
    g_variant_builder_add(&list, "v", metadata_of(track));
  if (GVariant* answer = control("SetTracks", g_variant_new("(av)", &list), nullptr)) {
    g_variant_unref(answer);
  }
}

void TestPlayer::set_root(const char* property, GVariant* value) {
  if (GVariant* answer = control("SetRoot", g_variant_new("(sv)", property, value), nullptr)) {
    g_variant_unref(answer);
  }
}

void TestPlayer::seek_us(std::int64_t position) {
  if (GVariant* answer = control("EmitSeeked", g_variant_new("(x)", position), nullptr)) {
    g_variant_unref(answer);
  }
}

std::vector<std::string> TestPlayer::strings(const char* method) {
  std::vector<std::string> texts;
  // The reply type is checked, so an answer that is not "(as)" counts as a failed call and gives
  // an empty list.
  GVariant* answer = control(method, nullptr, G_VARIANT_TYPE("(as)"));
  if (!answer) return texts;
  GVariantIter* iter = nullptr;
  const char* text = nullptr;
  g_variant_get(answer, "(as)", &iter);
  // "&s" borrows each string from the answer, so it is copied into texts before the next
  // iteration.
  while (g_variant_iter_loop(iter, "&s", &text))
    texts.emplace_back(text);
  g_variant_iter_free(iter);
  g_variant_unref(answer);
  return texts;
}

std::vector<std::string> TestPlayer::requests() {
  return strings("Requests");
}

std::vector<std::string> TestPlayer::reads() {
  return strings("Reads");
}

void TestPlayer::stop() {
  process_.signal(SIGSTOP);
  stopped_ = true;
}

void TestPlayer::resume() {
  // SIGCONT is sent only after stop(), so calling resume twice or alone sends nothing.
  if (stopped_) process_.signal(SIGCONT);
  stopped_ = false;
}

void TestPlayer::freeze() {
  if (GVariant* answer = control("Freeze", nullptr, nullptr)) g_variant_unref(answer);
  frozen_ = true;
}

void TestPlayer::thaw() {
  // Writes to the player's standard input only after freeze(), as the destructor also calls this.
  if (frozen_) process_.write("\n");
  frozen_ = false;
}

void TestPlayer::leave() {
  if (GVariant* answer = control("Leave", nullptr, nullptr)) g_variant_unref(answer);
  // After Leave is answered, SIGTERM ends the process and stop() reaps it.
  process_.stop(SIGTERM);
}

void TestPlayer::kill() {
  // After leave() or an earlier kill() there is no process left to watch.
  if (!process_.running()) return;
  // Watches for the bus to drop the name, which it does once it notices the process is gone.
  GMainContext* context = g_main_context_new();
  // The signal callback is dispatched in this thread-default context, which only the loop below
  // iterates.
  g_main_context_push_thread_default(context);
  struct Watch {
    bool gone = false;
    bool timed_out = false;
  } watch;
  // arg0 matches the name itself, and the third string is the new owner, which is empty once
  // nobody owns the name.
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", bus_name_.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        const char* new_owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
        if (*new_owner == '\0') static_cast<Watch*>(data)->gone = true;
      },
      &watch, nullptr);
  // A round trip, so that the bus has the subscription before the process ends.
  if (GVariant* answer = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)) {
    g_variant_unref(answer);
  }
  process_.stop(SIGKILL);
  GSource* timeout = g_timeout_source_new_seconds(30);  // only when the bus never notices
  g_source_set_callback(
      timeout,
      [](gpointer data) {
        static_cast<Watch*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &watch, nullptr);
  g_source_attach(timeout, context);
  // Blocks in the context until the name is gone or the 30-second source fires.
  while (!watch.gone && !watch.timed_out)
    g_main_context_iteration(context, TRUE);
  EXPECT_TRUE(watch.gone) << "the bus never dropped " << bus_name_;
  // The timeout source may not have fired yet, so it is detached before the watch on the stack
  // goes away.
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_dbus_connection_signal_unsubscribe(connection_, subscription);
  g_main_context_pop_thread_default(context);
  // Dispatches whatever is still pending on the context before it is released.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
}

}  // namespace orvelle::testing
