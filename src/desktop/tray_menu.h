// The tray icon and its menu: the transport requests, every setting but the shortcut key
// combinations, Open at Login, the version, the update check and Quit. Built once by the set-up
// hook; icon and menu live until the process ends.
//
// Threads: everything here runs on the main thread (the tray's calls are main-thread only).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "util/result.h"

namespace orvelle {

using CheckItems = std::vector<std::shared_ptr<platform::CheckMenuItem>>;
// Group key ("background", "colors", "motion", "hide") -> the group's items in menu order.
using RadioGroups = std::map<std::string, CheckItems, std::less<>>;

struct MenuOption {
  std::string_view value;
  std::string_view label;
};

// One submenu of choices for an option field of the settings.
struct OptionGroup {
  std::string_view key;  // the settings field, and the prefix of each item's id "key:value"
  std::string_view title;
  std::span<const MenuOption> options;  // in menu order
};

// What the menu handler keeps: the items it reads or changes. The menu holds them too.
struct TrayItems {
  std::shared_ptr<platform::CheckMenuItem> login;
  std::shared_ptr<platform::CheckMenuItem> enabled;
  std::shared_ptr<platform::CheckMenuItem> react;
  std::shared_ptr<platform::CheckMenuItem> shortcuts;
  std::shared_ptr<platform::CheckMenuItem> clickable;
  std::shared_ptr<platform::MenuItem> playpause;
  std::shared_ptr<platform::MenuItem> next;
  std::shared_ptr<platform::MenuItem> previous;
  RadioGroups radio_groups;
};

// Builds the menu from one copy of the settings and the start-at-login state, and the tray icon
// "main" with it. The first failure to make an item, a submenu, the menu or the icon is returned;
// what was made so far is let go.
Result<> build_tray(platform::App& app);

// The submenu of `group`, its items checked where their value is the settings' value; adds the
// items to `radio_groups` under the group's key.
Result<std::shared_ptr<platform::Submenu>> build_option_submenu(platform::App& app,
                                                                const Settings& settings,
                                                                RadioGroups& radio_groups,
                                                                const OptionGroup& group);

// Sets a transport item's text: the label, and with a shortcut text a tab and its display form.
// A failure is ignored.
void shortcut_label(platform::MenuItem& item, std::string_view label,
                    std::optional<std::string_view> shortcut);

// Checks the item with `id` and unchecks the rest; a failure on one item is ignored.
void check_radio_items(const CheckItems& items, std::string_view id);

// The tray's menu event handler: what the activated item `id` does.
void handle_menu_event(platform::App& app, const TrayItems& items, std::string_view id);

}  // namespace orvelle
