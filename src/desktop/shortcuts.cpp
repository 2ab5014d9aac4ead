/*
 * Turns the shortcut texts in the settings into global hotkeys and sends the bound media command
 * when one is pressed. register_shortcuts first clears every registration, then, when shortcuts
 * are enabled, parses play/pause, next and previous in that order and registers each one that
 * parsed; a failure goes to standard error and skips only that binding. handle_shortcut parses the
 * current settings again on every press, so no bindings are stored between calls.
 */
#include "desktop/shortcuts.h"

#include <cstdio>
#include <vector>

#include "core/app_state.h"
#include "media/commands.h"
#include "platform/shell.h"

namespace orvelle {

namespace {

// The bindings in their fixed order; a text that does not parse is left out (and reported).
std::vector<ShortcutBinding> parse_bindings(platform::GlobalShortcuts& service,
                                            const Shortcuts& shortcuts) {
  // Points into `shortcuts`, which outlives the loop. The order also decides which command
  // handle_shortcut sends when two texts give the same hotkey, because it returns on the first
  // match.
  const std::pair<const std::string*, MediaCommand> table[] = {
      {&shortcuts.play_pause, MediaCommand::PlayPause},
      {&shortcuts.next, MediaCommand::Next},
      {&shortcuts.previous, MediaCommand::Previous},
  };
  std::vector<ShortcutBinding> bindings;
  for (const auto& [text, command] : table) {
    if (auto binding = parse_shortcut(service, *text, command)) {
      bindings.push_back(std::move(*binding));
    }
  }
  return bindings;
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::optional<ShortcutBinding> parse_shortcut(platform::GlobalShortcuts& service,
                                              const std::string& text, MediaCommand command) {
  auto hotkey = service.parse(text);
  if (!hotkey) {
    print_line("[shortcuts] ignoring " + text + ": " + hotkey.error().message + "\n");
    return std::nullopt;
  }
  return ShortcutBinding{.hotkey = std::move(*hotkey), .command = command, .text = text};
}

void register_shortcuts(platform::App& app) {
  auto state = app.state<AppState>();
  if (!state) return;
  // A copy, so the settings lock is released at the end of this statement and is not held while
  // the service is called.
  const Shortcuts shortcuts = (*state)->settings.lock()->shortcuts;
  auto& service = app.global_shortcuts();
  (void)service.unregister_all();
  if (!shortcuts.enabled) return;
  // Every text is checked (and reported) before the first registration is tried.
  for (const auto& binding : parse_bindings(service, shortcuts)) {
    if (auto registered = service.register_hotkey(binding.hotkey); !registered) {
      print_line("[shortcuts] couldn't register " + binding.text +
                 " (another app may be using it): " + registered.error().message + "\n");
    }
  }
}

void handle_shortcut(platform::App& app, const platform::HotKey& key,
                     platform::ShortcutState state) {
  // Only the press sends a command; the release of the same key does nothing.
  if (state == platform::ShortcutState::Released) return;
  auto app_state = app.state<AppState>();
  if (!app_state) return;
  const Shortcuts shortcuts = (*app_state)->settings.lock()->shortcuts;
  for (const auto& binding : parse_bindings(app.global_shortcuts(), shortcuts)) {
    if (binding.hotkey == key) {
      send_media_command(**app_state, binding.command);
      return;
    }
  }
}

std::string shortcut_display_tokens(std::string_view text) {
  auto shown = [](std::string_view piece) -> std::string {
    if (piece == "Control" || piece == "Ctrl") return "Ctrl";
    if (piece == "Super" || piece == "Meta" || piece == "Cmd" || piece == "Command") return "Win";
    if (piece == "BracketLeft") return "[";
    if (piece == "BracketRight") return "]";
    if (piece.starts_with("Key")) return std::string(piece.substr(3));
    if (piece.starts_with("Digit")) return std::string(piece.substr(5));
    return std::string(piece);
  };
  std::string display;
  // Example: "Control+KeyA" finds '+' at 7 and appends "Ctrl+", then the remainder "KeyA" has no
  // '+' and becomes "A", giving "Ctrl+A". Empty text gives an empty result.
  for (;;) {
    const auto plus = text.find('+');
    display += shown(text.substr(0, plus));
    if (plus == std::string_view::npos) return display;
    display += '+';
    text.remove_prefix(plus + 1);
  }
}

}  // namespace orvelle
