/*
 * Backs the simulated tray with the Tray base's own records of icons and menus. Building an icon
 * fails only when an icon error was given, and item calls fail while fail_updates is set. The
 * reads (built, item, layout) look at the recorded icons, and click hands activation to the app's
 * main loop.
 */
#include "backends/sim/tray_sim.h"

#include <utility>

#include "backends/sim/shell_sim.h"
#include "platform/tray_backend.h"

namespace orvelle::platform::sim {

namespace {

// Walks the menu tree depth first, one line per child, adding two spaces of indent per submenu
// level: a check item "mute" inside submenu "Audio" gives "submenu Audio" and then "  check mute".
void describe(const std::vector<MenuNode>& nodes, std::size_t parent, const std::string& indent,
              std::vector<std::string>& lines) {
  for (std::size_t index : nodes[parent].children) {
    const MenuEntry& entry = *nodes[index].entry;
    if (std::holds_alternative<Separator>(entry)) {
      lines.push_back(indent + "separator");
    } else if (const MenuItem* item = item_of(entry)) {
      lines.push_back(indent + (item->mark() ? "check " : "item ") + item->id());
    } else if (const Submenu* submenu = submenu_of(entry)) {
      lines.push_back(indent + "submenu " + submenu->title());
      describe(nodes, index, indent + "  ", lines);
    }
  }
}

}  // namespace

SimTray::SimTray(SimApp& app, std::optional<std::string> icon_error)
    : Tray(app), app_(app), icon_error_(std::move(icon_error)) {}

Result<> SimTray::build_icon_impl(const std::shared_ptr<const TrayIconRecord>&) {
  if (icon_error_) return fail(*icon_error_);
  return {};
}

Result<> SimTray::item_call_impl(const MenuItem& item) {
  if (fail_updates_) return fail("the tray menu item " + item.id() + " cannot be changed");
  return {};
}

bool SimTray::built() const {
  return !icons().empty();
}

std::optional<SimTrayItemState> SimTray::item(std::string_view id) const {
  auto found = find_item(id);
  if (!found) return std::nullopt;
  const MenuItem& item = *found->item;
  return SimTrayItemState{item.id(), item.text(), item.enabled(), item.mark()};
}

std::vector<std::string> SimTray::layout() const {
  std::vector<std::string> lines;
  auto icons = this->icons();
  // Only the icon built last is described, from its root node 0; with no icon the list stays
  // empty.
  if (!icons.empty()) describe(icons.back()->nodes, 0, "", lines);
  return lines;
}

// The id is copied into the task because the caller's view may be gone before the main loop runs
// it; the result of run_on_main is discarded.
void SimTray::click(std::string_view id) {
  (void)app_.run_on_main([this, id = std::string(id)] { activate(id); });
}

}  // namespace orvelle::platform::sim
