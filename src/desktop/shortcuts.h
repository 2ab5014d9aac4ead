// The three system-wide shortcuts that send play/pause, next and previous to the media watcher,
// their registration with the shell's global-shortcut service and their display form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/track.h"
#include "platform/shortcuts.h"

namespace orvelle {

namespace platform {
class App;
}

struct ShortcutBinding {
  platform::HotKey hotkey;
  MediaCommand command;
  std::string text;  // as stored, for messages
};

// The binding of `text`, or none after "[shortcuts] ignoring {text}: {error}" on standard
// error.
std::optional<ShortcutBinding> parse_shortcut(platform::GlobalShortcuts& service,
                                              const std::string& text, MediaCommand command);

// Main thread: drops the program's hot keys and, while shortcuts are on, registers the three
// bindings again. Failures are written on standard error, never returned.
void register_shortcuts(platform::App& app);

// Main thread, for every press and release of one of the program's hot keys: a press sends the
// command of the first binding with that hot key.
void handle_shortcut(platform::App& app, const platform::HotKey& key,
                     platform::ShortcutState state);

// "Control+Alt+Super+P" as the tray shows it: "Ctrl+Alt+Win+P".
std::string shortcut_display_tokens(std::string_view text);

}  // namespace orvelle
