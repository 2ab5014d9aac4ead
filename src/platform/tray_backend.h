// What tray backends share and the program never calls: the record of a built icon, with its
// menu numbered as a flat list that a backend can hand out as item numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"

namespace orvelle::platform {

// One entry of an icon's menu. Node 0 is the menu itself; the others follow depth first, in
// menu order.
struct MenuNode {
  const MenuEntry* entry = nullptr;  // null for the menu itself
  std::size_t parent = 0;
  std::vector<std::size_t> children;
  bool reachable = true;  // it and every submenu above it enabled
};

struct TrayIconRecord {
  std::string id;
  std::vector<std::uint8_t> icon_png;
  std::string tooltip;
  std::shared_ptr<Menu> menu;  // may be null: an icon without a menu
  MenuEventHandler on_menu_event;
  std::vector<MenuNode> nodes;  // at least the menu itself
};

// The item an entry holds, whichever alternative; null for a separator or a submenu.
MenuItem* item_of(const MenuEntry& entry);
// The submenu an entry holds; null for the others.
const Submenu* submenu_of(const MenuEntry& entry);

// An item's text as menus show it: the label before the first tab, and the key hint after it
// (empty without a tab), which menus show apart from the label, right-aligned.
struct ItemText {
  std::string_view label;
  std::string_view key_hint;
};
ItemText split_item_text(std::string_view text);

// The nodes of `menu` (null: the menu itself alone).
std::vector<MenuNode> menu_nodes(const Menu* menu);

}  // namespace orvelle::platform
