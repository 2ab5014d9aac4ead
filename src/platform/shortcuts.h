// System-wide hot keys. Texts name modifiers and one key joined by "+" ("Control+Alt+Super+P").
// Registration is carried out on the main thread (callers elsewhere wait for the answer).
// Presses are delivered on the main thread; releases may come from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
// "Control+Alt+Super+KeyP": the display text of a combination, as error texts name it.
std::string hotkey_text(const HotKey& key);

// The combinations the program holds, kept by the service itself so that every backend refuses
// a second registration of the same one alike; a backend supplies only the system-wide grab.
class GlobalShortcuts {
 public:
  // Runs a job on the main thread and hands back its answer (at once when already there).
  using MainThreadCall = std::function<Result<>(std::function<Result<>()> job)>;

  explicit GlobalShortcuts(MainThreadCall on_main) : on_main_(std::move(on_main)) {}
  virtual ~GlobalShortcuts() = default;
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Any thread.
  Result<HotKey> parse(std::string_view text) const { return parse_hotkey(text); }
  // Any thread; carried out on the main thread while the caller waits. Fails when the
  // combination is already registered, by this program or another one.
  Result<> register_hotkey(const HotKey& key);
  // Any thread; carried out on the main thread while the caller waits.
  Result<> unregister_all();

  // Any thread.
  std::vector<HotKey> registered() const;
  bool is_registered(const HotKey& key) const;

 protected:
  // Main thread: takes the combination system-wide; fails when another program holds it.
  virtual Result<> grab(const HotKey& key) = 0;
  // Main thread: gives back every combination this program holds.
  virtual void release_all() = 0;

 private:
  const MainThreadCall on_main_;
  mutable std::mutex mutex_;
  std::vector<HotKey> registered_;  // written on the main thread only
};

}  // namespace orvelle::platform
