// What a desktop panel does with a tray icon, for tests: its own connection to the session bus,
// calls answered while the panel runs the main context that was its thread's default when it was
// made (the default one, where a tray under test on the same thread answers them; or a context
// of the panel's own thread, beside a program whose main loop runs elsewhere), the menu read with
// GetLayout, and signals heard.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/linux/gdbus_handles.h"
#include "support/process.h"
#include "util/result.h"

namespace orvelle::testing {

// One entry of a menu as GetLayout gives it; property values in GVariant text form ("'Play'",
// "true", "[['Control', 'P']]").
struct MenuLayout {
  std::int32_t id = 0;
  std::map<std::string, std::string> properties;
  std::vector<MenuLayout> children;
  const MenuLayout* find(std::int32_t wanted) const;
  // The first entry at or below this one whose label reads `wanted`.
  const MenuLayout* find_label(std::string_view wanted) const;

  // As a panel shows the entry.
  std::string label() const;  // as the text, "" without one
  bool enabled() const;       // entries are enabled unless they say otherwise
  bool separator() const;
  std::optional<bool> checked() const;  // none for an entry that is not a check item
};

// A value in GVariant text form, with its type where the text alone would not tell it
// ("uint32 3") when `typed`.
std::string text_of(GVariant* value, bool typed = true);

struct HeardSignal {
  std::string name;
  std::string parameters;  // in GVariant text form
};

class Panel {
 public:
  Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;
  ~Panel();

  // Calls a method and runs the default main context until the answer comes. `parameters` may
  // be floating; it is consumed.
  Result<platform::GVariantRef> call(const std::string& bus_name, const char* path,
                                     const char* interface, const char* method,
                                     GVariant* parameters);
  // Sends a call without waiting, and without a time limit of its own: a call queued behind
  // many others may take long to be answered, and the waits for answered() give up on it.
  // answered() counts the answers.
  void send(const std::string& bus_name, const char* path, const char* interface,
            const char* method, GVariant* parameters);
  std::size_t answered() const { return answered_; }

  Result<platform::GVariantRef> property(const std::string& bus_name, const char* path,
                                         const char* interface, const char* name);
  // The whole menu of the icon under `bus_name`.
  Result<MenuLayout> menu(const std::string& bus_name, std::int32_t parent = 0,
                          std::int32_t depth = -1, std::vector<std::string> wanted = {});

  // Records every signal of `interface` sent from now on.
  void listen(const char* interface);
  const std::vector<HeardSignal>& heard() const { return heard_; }

  // Runs the panel's main context until `done` holds; false when the patience ran out first.
  bool wait_until(const std::function<bool()>& done);
  // Runs it until answered() reaches `count`. Calls sent together are answered one after the
  // other, which on a loaded machine takes minutes for a thousand: the patience is for each next
  // answer, not for all of them. False when one took longer.
  bool wait_for_answers(std::size_t count);

 private:
  const platform::GMainContextRef context_;
  platform::GObjectRef<GDBusConnection> connection_;
  std::vector<platform::SignalSubscription> subscriptions_;
  std::vector<HeardSignal> heard_;
  std::size_t answered_ = 0;
};

// The StatusNotifierWatcher stand-in (status_notifier_watcher.py) as a panel's desktop runs one.
class WatcherStandIn {
 public:
  WatcherStandIn();  // returns once it owns its name
  void stop() { process_.stop(); }

 private:
  ChildProcess process_;
};

}  // namespace orvelle::testing
