// System-wide hot keys on an X server: passive grabs of key combinations on the root window,
// over a connection of their own, so that a grab another client holds is reported as an error
// of that one request (no process-wide X error handler is involved). The grabs follow the
// keyboard: the key of a combination and the Alt and Super bits are read from the server's
// keyboard and modifier mappings, and read again (every combination given back and taken anew)
// when the server says the keyboard changed (another layout, modifiers moved).
//
// Threads: everything here runs on the main thread, which runs the default GLib main context:
// the connection is watched from it, and presses and releases are delivered from it;
// registrations asked for on another thread are carried over to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shortcuts.h"

namespace orvelle::platform::x11 {

// The X keysym of a canonical key-code name ("KeyP" → 'p', "BracketRight" → ']'); none for a
// name the X keyboard has no symbol for.
std::optional<std::uint32_t> keysym_for(std::string_view key_code);

// Presses and releases as the program wants them: one press per hold, however long the key
// auto-repeats, and a release only for a combination that was pressed.
class KeyRepeatFilter {
 public:
  bool press(const HotKey& key);
  bool release(const HotKey& key);
  bool holds(const HotKey& key) const;

 private:
  std::vector<HotKey> held_;
};

class X11GlobalShortcuts final : public GlobalShortcuts {
  struct Connection;
  struct Key {
    explicit Key() = default;
  };

 public:
  using Listener = std::function<void(const HotKey& key, ShortcutState state)>;

  // Main thread. Connects to `display_name` (none: $DISPLAY) and reports every press and
  // release of a registered combination to `listener`; `on_main` carries registrations asked for
  // elsewhere over to the main thread.
  static Result<std::unique_ptr<X11GlobalShortcuts>> open(
      Listener listener, MainThreadCall on_main,
      std::optional<std::string> display_name = std::nullopt);
  X11GlobalShortcuts(Key, std::unique_ptr<Connection> connection, MainThreadCall on_main);
  ~X11GlobalShortcuts() override;
  X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
  X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

 private:
  Result<> grab(const HotKey& key) override;
  void release_all() override;

  std::unique_ptr<Connection> connection_;
};

}  // namespace orvelle::platform::x11
