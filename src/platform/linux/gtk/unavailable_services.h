// Stand-ins for the tray and the global shortcuts until their desktop implementations exist:
// every call fails with "not available yet", so nothing pretends to have worked.
#pragma once

#include "platform/shortcuts.h"
#include "platform/tray.h"

namespace orvelle::platform::gtk {

inline constexpr char kNotAvailableYet[] = "not available yet";

class UnavailableTray final : public Tray {
 public:
  Result<std::shared_ptr<MenuItem>> make_item(std::string, std::string, bool) override {
    return fail(kNotAvailableYet);
  }
  Result<std::shared_ptr<CheckMenuItem>> make_check_item(std::string, std::string, bool,
                                                         bool) override {
    return fail(kNotAvailableYet);
  }
  Result<std::shared_ptr<Submenu>> make_submenu(std::string, bool,
                                                std::vector<MenuEntry>) override {
    return fail(kNotAvailableYet);
  }
  Result<std::shared_ptr<Menu>> make_menu(std::vector<MenuEntry>) override {
    return fail(kNotAvailableYet);
  }
  Result<> build_icon(TrayIconSpec) override { return fail(kNotAvailableYet); }
};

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
