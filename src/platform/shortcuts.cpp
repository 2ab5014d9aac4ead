/*
 * Turns hotkey text such as "ctrl+shift+p" into a HotKey, turns a HotKey back into display text,
 * and keeps the list of combinations this program holds. Parsing splits the text at "+",
 * lower-cases each piece and looks it up in two fixed tables, one for modifier spellings and one
 * for key spellings. It then requires every piece but the last to be a modifier and the last to be
 * a key. GlobalShortcuts runs registration and release through the main-thread call it was built
 * with, and records a combination only after the backend grab succeeds. The recorded list is
 * guarded by a mutex, so registered() and is_registered() can be read from any thread.
 */
#include "platform/shortcuts.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvelle::platform {

namespace {

// Only ASCII A–Z is folded; every other byte passes through unchanged, so lookups ignore case only
// for ASCII spellings.
std::string lowercase(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower;
}

// Takes an already lower-cased word; several spellings share one bit, so "ctrl", "control" and
// "cmdorctrl" all give modifier::control.
std::optional<std::uint32_t> modifier_bit(const std::string& lower) {
  static const std::map<std::string, std::uint32_t, std::less<>> names = {
      {"shift", modifier::shift},
      {"control", modifier::control},
      {"ctrl", modifier::control},
      {"cmdorctrl", modifier::control},
      {"commandorcontrol", modifier::control},
      {"alt", modifier::alt},
      {"option", modifier::alt},
      {"super", modifier::super},
      {"meta", modifier::super},
      {"cmd", modifier::super},
      {"command", modifier::super},
      {"win", modifier::super},
  };
  auto found = names.find(lower);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

// Every accepted spelling, lower-cased, with the key-code name it stands for.
std::map<std::string, std::string, std::less<>> make_key_names() {
  std::map<std::string, std::string, std::less<>> names;
  // Each letter can be written as its code or as the bare letter: "keyp" and "p" both map to
  // "KeyP".
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string code = std::string("Key") + letter;
    names[lowercase(code)] = code;
    names[lowercase(std::string(1, letter))] = code;
  }
  for (char digit = '0'; digit <= '9'; ++digit) {
    const std::string code = std::string("Digit") + digit;
    names[lowercase(code)] = code;
    names[std::string(1, digit)] = code;
  }
  // F1 to F24 are accepted only by their code names, e.g. "f5" gives "F5".
  for (int number = 1; number <= 24; ++number) {
    const std::string code = "F" + std::to_string(number);
    names[lowercase(code)] = code;
  }
  const std::pair<const char*, const char*> aliases[] = {
      {"[", "BracketLeft"},  {"]", "BracketRight"}, {"Esc", "Escape"},       {"Up", "ArrowUp"},
      {"Down", "ArrowDown"}, {"Left", "ArrowLeft"}, {"Right", "ArrowRight"},
  };
  // Both the aliases and the code list below store lower-case spellings, so "esc" and "escape" are
  // separate entries naming the same code "Escape".
  for (const auto& [alias, code] : aliases)
    names[lowercase(alias)] = code;
  const char* codes[] = {"BracketLeft",
                         "BracketRight",
                         "Space",
                         "Enter",
                         "Tab",
                         "Escape",
                         "Backspace",
                         "Delete",
                         "Insert",
                         "Home",
                         "End",
                         "PageUp",
                         "PageDown",
                         "ArrowUp",
                         "ArrowDown",
                         "ArrowLeft",
                         "ArrowRight",
                         "Minus",
                         "Equal",
                         "Comma",
                         "Period",
                         "Slash",
                         "Backslash",
                         "Semicolon",
                         "Quote",
                         "Backquote",
                         "MediaPlayPause",
                         "MediaTrackNext",
                         "MediaTrackPrevious"};
  for (const char* code : codes)
    names[lowercase(code)] = code;
  return names;
}

std::optional<std::string> key_code(const std::string& lower) {
  // Built once on first use; a function-local static is initialised thread-safely, so parsing from
  // any thread sees the full table.
  static const auto names = make_key_names();
  auto found = names.find(lower);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

// Always returns at least one piece: "" gives one empty piece, "Control+" gives "Control" and "",
// and "a++b" gives "a", "", "b". parse_hotkey relies on this when it reads pieces.back().
std::vector<std::string_view> split_at_plus(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto plus = text.find('+');
    pieces.push_back(text.substr(0, plus));
    if (plus == std::string_view::npos) return pieces;
    text.remove_prefix(plus + 1);
  }
}

}  // namespace

Result<HotKey> parse_hotkey(std::string_view text) {
  const std::string quoted = "invalid hotkey \"" + std::string(text) + "\": ";
  struct Piece {
    std::optional<std::uint32_t> modifier;
    std::optional<std::string> key;
  };
  // Every piece is named first, so an unknown word is reported before the shape is judged.
  std::vector<Piece> pieces;
  for (std::string_view piece : split_at_plus(text)) {
    // Catches empty text, a leading or trailing "+" and a doubled "+" alike, since each leaves an
    // empty piece.
    if (piece.empty()) return fail(quoted + "empty key");
    const std::string lower = lowercase(piece);
    Piece named{.modifier = modifier_bit(lower), .key = key_code(lower)};
    if (!named.modifier && !named.key) {
      return fail(quoted + "unknown key \"" + std::string(piece) + "\"");
    }
    pieces.push_back(std::move(named));
  }

  HotKey hotkey;
  // Every piece before the last must be a modifier, and repeated modifiers are simply OR-ed
  // together. For "Ctrl+Shift+P", modifiers = control | shift = 2 | 1 = 3 and key = "KeyP".
  // "P+Ctrl" fails here because "p" has no modifier bit.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (!pieces[i].modifier) return fail(quoted + "expected one key after the modifiers");
    hotkey.modifiers |= *pieces[i].modifier;
  }
  // A lone key such as "F5" skips the loop and yields modifiers 0; "Ctrl+Shift" fails here because
  // "shift" names no key.
  if (!pieces.back().key) return fail(quoted + "expected one key after the modifiers");
  hotkey.key = *pieces.back().key;
  return hotkey;
}

// Modifiers always print in the fixed order Control, Alt, Shift, Super, whatever their bit order.
// So modifiers 3 with key "KeyP" prints "Control+Shift+KeyP".
std::string hotkey_text(const HotKey& key) {
  std::string text;
  const std::pair<std::uint32_t, const char*> names[] = {{modifier::control, "Control+"},
                                                         {modifier::alt, "Alt+"},
                                                         {modifier::shift, "Shift+"},
                                                         {modifier::super, "Super+"}};
  for (const auto& [bit, name] : names) {
    if (key.modifiers & bit) text += name;
  }
  return text + key.key;
}

Result<> GlobalShortcuts::register_hotkey(const HotKey& key) {
  return on_main_([this, key]() -> Result<> {
    // is_registered takes mutex_ itself, so this check must stay before the lock_guard below;
    // std::mutex is not recursive.
    if (is_registered(key)) return fail("hotkey " + hotkey_text(key) + " is already registered");
    // A failed grab leaves registered_ unchanged and hands back the backend's own error.
    if (auto grabbed = grab(key); !grabbed) return grabbed;
    std::lock_guard lock(mutex_);
    registered_.push_back(key);
    return {};
  });
}

Result<> GlobalShortcuts::unregister_all() {
  return on_main_([this]() -> Result<> {
    // The backend gives back every grab first; the list is then emptied under the lock, so readers
    // on other threads see it either whole or empty.
    release_all();
    std::lock_guard lock(mutex_);
    registered_.clear();
    return {};
  });
}

std::vector<HotKey> GlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool GlobalShortcuts::is_registered(const HotKey& key) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(registered_, key) != registered_.end();
}

}  // namespace orvelle::platform
