// The C++ side of the scriptable MPRIS test player (mpris_test_player.py): starts it on the
// session bus, scripts it through its control interface and stops it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace orvelle::testing {

// What a player plays: turned into MPRIS Metadata.
struct TrackInfo {
  std::string title;
  std::vector<std::string> artists;
  std::string album;
  std::int64_t length_us = 0;
  std::string art_url;  // empty: none
};

// An a{sv} Metadata value for `track` (floating).
GVariant* metadata_of(const TrackInfo& track);

// How a player gets its name: as the only one asking for it, or taken over from the player
// that owns it, as a player restarted under the same name does.
enum class NameClaim { Own, TakeOver };

class TestPlayer {
 public:
  // Starts a player owning org.mpris.MediaPlayer2.<suffix>; returns once it owns the name.
  explicit TestPlayer(std::string suffix);
  // The same, with the root interface's Identity and DesktopEntry set (left out when empty).
  TestPlayer(std::string suffix, const std::string& identity, const std::string& desktop_entry,
             NameClaim claim = NameClaim::Own);
  TestPlayer(const TestPlayer&) = delete;
  TestPlayer& operator=(const TestPlayer&) = delete;
  ~TestPlayer();

  const std::string& bus_name() const { return bus_name_; }

  // Sets a Player property to `value` (floating, consumed), whatever its type; every property
  // but Position is signalled as changed.
  void set(const char* property, GVariant* value);
  void set_status(const char* status) { set("PlaybackStatus", g_variant_new_string(status)); }
  void set_track(const TrackInfo& track) { set("Metadata", metadata_of(track)); }
  void set_position_us(std::int64_t position) { set("Position", g_variant_new_int64(position)); }
  void unset(const char* property);
  // Sets a property of the root interface (Identity, DesktopEntry, …), signalled as changed.
  void set_root(const char* property, GVariant* value);
  // Moves the position to `position` and says so with Seeked.
  void seek_us(std::int64_t position);
  // The property reads received since the last call: "Get <interface> <property>",
  // "GetAll <interface>".
  std::vector<std::string> reads();
  // Next and Previous step through these; the first is shown at once.
  void set_tracks(const std::vector<TrackInfo>& tracks);
  // The transport requests received: "PlayPause", "Next", "Previous".
  std::vector<std::string> requests();
  // Stops answering anything until thaw().
  void freeze();
  void thaw();
  // Releases the name and ends; returns once the bus has told everyone.
  void leave();
  // Ends the process at once (SIGKILL), without releasing anything; returns once the bus has
  // noticed and told everyone that the name is gone.
  void kill();
  // Stops the process (SIGSTOP) until resume(): it answers nothing meanwhile.
  void stop();
  void resume();

 private:
  GVariant* control(const char* method, GVariant* parameters, const GVariantType* reply);
  std::vector<std::string> strings(const char* method);

  std::string bus_name_;
  ChildProcess process_;
  bool frozen_ = false;
  bool stopped_ = false;
  GDBusConnection* connection_ = nullptr;  // the process's shared session-bus connection
};

}  // namespace orvelle::testing
