// The stand-in for the global shortcuts when the hot keys' connection cannot be opened: every
// registration fails with "not available yet", so nothing pretends to have worked.
#pragma once

#include "platform/shortcuts.h"

namespace orvelle::platform::gtk {

inline constexpr char kNotAvailableYet[] = "not available yet";

// Without a connection for hot keys: parsing is the shared parser and works; registering does
// not.
class UnavailableShortcuts final : public GlobalShortcuts {
 public:
  UnavailableShortcuts() : GlobalShortcuts([](auto job) { return job(); }) {}

 private:
  Result<> grab(const HotKey&) override { return fail(kNotAvailableYet); }
  void release_all() override {}
};

}  // namespace orvelle::platform::gtk
