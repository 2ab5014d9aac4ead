// The simulated tray: menus built from items that remember their text, state and mark, and
// icons that deliver a click on an item to their handler on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"

namespace orvelle::platform::sim {

class SimApp;

struct SimTrayItemState {
  std::string id;
  std::string text;
  bool enabled;
  std::optional<bool> checked;  // none for a plain item
  bool operator==(const SimTrayItemState&) const = default;
};

class SimTray : public Tray {
 public:
  SimTray(SimApp& app, std::optional<std::string> icon_error);
  ~SimTray() override;

  Result<std::shared_ptr<MenuItem>> make_item(std::string id, std::string text,
                                              bool enabled) override;
  Result<std::shared_ptr<CheckMenuItem>> make_check_item(std::string id, std::string text,
                                                         bool enabled, bool checked) override;
  Result<std::shared_ptr<Submenu>> make_submenu(std::string title, bool enabled,
                                                std::vector<MenuEntry> entries) override;
  Result<std::shared_ptr<Menu>> make_menu(std::vector<MenuEntry> entries) override;
  Result<> build_icon(TrayIconSpec wanted) override;

  bool built() const;
  std::optional<SimTrayItemState> item(std::string_view id) const;
  std::vector<std::string> layout() const;  // of the icon built last
  void click(std::string_view id);
  void fail_updates(bool fail);

  struct Shared;

 private:
  struct Icon;
  SimApp& app_;
  const std::optional<std::string> icon_error_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvelle::platform::sim
