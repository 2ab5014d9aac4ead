// System-wide hot keys. Texts name modifiers and one key joined by "+" ("Control+Alt+Super+P").
// Registration calls are made on the main thread (callers elsewhere wait for the answer).
// Presses are delivered on the main thread; releases may come from another thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvelle::platform {

namespace modifier {
inline constexpr std::uint32_t shift = 1u << 0;
inline constexpr std::uint32_t control = 1u << 1;
inline constexpr std::uint32_t alt = 1u << 2;
inline constexpr std::uint32_t super = 1u << 3;
}  // namespace modifier

struct HotKey {
  std::uint32_t modifiers = 0;  // bits of `modifier`
  std::string key;              // canonical key-code name: "KeyP", "BracketRight", "F5", …
  bool operator==(const HotKey&) const = default;
};

enum class ShortcutState { Pressed, Released };

// The service's parser; errors carry a display text.
Result<HotKey> parse_hotkey(std::string_view text);

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual Result<HotKey> parse(std::string_view text) { return parse_hotkey(text); }
  // Fails when the combination is already registered, by this program or another one.
  virtual Result<> register_hotkey(const HotKey& key) = 0;
  virtual Result<> unregister_all() = 0;
};

}  // namespace orvelle::platform
