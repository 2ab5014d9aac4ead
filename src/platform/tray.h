// Tray icon with a menu. Items are shared handles: the menu and the program's handler both
// keep them. Every call is made on the main thread. When the user activates a check item, the
// service flips its mark first and then delivers the menu event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "util/result.h"

namespace orvelle::platform {

class App;

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Result<> set_text(std::string text) = 0;
};

class CheckMenuItem : public MenuItem {
 public:
  virtual Result<bool> is_checked() = 0;
  virtual Result<> set_checked(bool checked) = 0;
};

class Submenu {
 public:
  virtual ~Submenu() = default;
};

class Menu {
 public:
  virtual ~Menu() = default;
};

struct Separator {};

using MenuEntry = std::variant<std::shared_ptr<MenuItem>, std::shared_ptr<CheckMenuItem>,
                               std::shared_ptr<Submenu>, Separator>;

// Called on the main thread with the id of the activated item.
using MenuEventHandler = std::function<void(App& app, const std::string& id)>;

struct TrayIconSpec {
  std::string id;
  std::vector<std::uint8_t> icon_png;  // decoded when the icon is built
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  MenuEventHandler on_menu_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<std::shared_ptr<MenuItem>> make_item(std::string id, std::string text,
                                                      bool enabled) = 0;
  virtual Result<std::shared_ptr<CheckMenuItem>> make_check_item(std::string id, std::string text,
                                                                 bool enabled, bool checked) = 0;
  virtual Result<std::shared_ptr<Submenu>> make_submenu(std::string title, bool enabled,
                                                        std::vector<MenuEntry> entries) = 0;
  virtual Result<std::shared_ptr<Menu>> make_menu(std::vector<MenuEntry> entries) = 0;
  // The icon lives until the process ends.
  virtual Result<> build_icon(TrayIconSpec spec) = 0;
};

}  // namespace orvelle::platform
