// How the menu's entries read over com.canonical.dbusmenu: the properties of each entry, from
// the item texts of the moment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/linux/gdbus_handles.h"
#include "platform/tray_backend.h"

namespace orvelle::platform::sni {

// The label of an item text: the part before a tab, with each "_" doubled since a single one
// marks a mnemonic.
std::string menu_label(std::string_view text);

// The key hint after the tab of an item text, as dbusmenu's "shortcut" names its keys: the
// modifiers Control, Alt, Shift and Super, then the key's X keysym name ("Ctrl+Alt+Win+]":
// Control, Alt, Super, bracketright); empty when the text has none.
std::vector<std::string> shortcut_keys(std::string_view text);

using Property = std::pair<std::string, GVariantRef>;

// Every property the node has now (the menu itself is node 0).
std::vector<Property> node_properties(const MenuNode& node);

// An a{sv} of the node's properties named in `wanted` (all of them when it is empty).
GVariant* properties_value(const MenuNode& node, const std::vector<std::string>& wanted);

// The properties the node has not got now though it may have had ("shortcut" of an item text
// without a hint).
std::vector<std::string> absent_properties(const MenuNode& node);

}  // namespace orvelle::platform::sni
