/*
 * Simulates the tray without a desktop: it keeps its own item model, records the icons it builds,
 * and lets callers read an item, print a menu's layout and click an item. Every item holds a
 * shared_ptr to one Shared block. That block's mutex guards all item state and the icon list, its
 * thread id (taken when the tray is constructed) fixes the main thread, and its switch makes item
 * changes fail. The make_ calls wrap items in SimItem or SimCheckItem and accept only entries of
 * these sim types. build_icon stores an icon; click searches the icons on the main thread, flips a
 * check item's mark, then calls that icon's handler.
 */
#include "platform/sim/sim_tray.h"

#include <mutex>
#include <thread>
#include <utility>

#include "platform/sim/sim_shell.h"

namespace orvelle::platform::sim {

// One built icon. Its menu is what item, layout and click search, and its handler is what click
// calls.
struct SimTray::Icon {
  std::string id;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  MenuEventHandler on_menu_event;
};

// What the tray and its items share: one lock for every item's state, the icons, and the
// switch that makes item updates fail.
struct SimTray::Shared {
  // Set when SimTray's constructor makes the Shared, so the thread that constructs the tray is the
  // main thread.
  std::thread::id main_thread = std::this_thread::get_id();
  std::mutex mutex;
  bool fail_updates = false;
  std::vector<Icon> icons;
};

namespace {

using Shared = SimTray::Shared;

// Compares the calling thread with the one recorded in Shared; any other thread gets an error.
Result<> on_main_thread(const Shared& shared) {
  if (std::this_thread::get_id() != shared.main_thread) {
    return fail("tray calls must be made on the main thread");
  }
  return {};
}

// The state of one item, plain or check. Guarded by the shared lock.
struct ItemCore {
  // Each item keeps the Shared alive, so the lock and the switch still exist while any item handle
  // lives.
  std::shared_ptr<Shared> shared;
  std::string id;
  std::string text;
  bool enabled;
  // Empty for a plain item, set for a check item even when the mark is false; describe and click
  // tell the two kinds apart by whether it holds a value.
  std::optional<bool> checked;

  // Checks the thread first and then the switch, so a wrong-thread call reports the thread even
  // while updates are set to fail.
  Result<> updatable() const {  // under the shared lock
    if (auto ok = on_main_thread(*shared); !ok) return ok;
    if (shared->fail_updates) return fail("the tray menu item " + id + " cannot be changed");
    return {};
  }
  // The text changes only after both checks pass, so a refused call leaves it as it was.
  Result<> set_text(std::string new_text) {
    std::lock_guard lock(shared->mutex);
    if (auto ok = updatable(); !ok) return ok;
    text = std::move(new_text);
    return {};
  }
  // Reading the mark is refused under the same rules as changing it, so fail_updates(true) also
  // makes reads fail.
  Result<bool> is_checked() {
    std::lock_guard lock(shared->mutex);
    // The error of Result<> is carried over into a Result<bool>.
    if (auto ok = updatable(); !ok) return std::unexpected(ok.error());
    return checked.value_or(false);
  }
  Result<> set_checked(bool mark) {
    std::lock_guard lock(shared->mutex);
    if (auto ok = updatable(); !ok) return ok;
    checked = mark;
    return {};
  }
};

class SimItem final : public MenuItem {
 public:
  explicit SimItem(ItemCore core) : core(std::move(core)) {}
  const std::string& id() const override { return core.id; }
  Result<> set_text(std::string text) override { return core.set_text(std::move(text)); }
  // Public so that item_core can reach the state through a MenuEntry.
  ItemCore core;
};

class SimCheckItem final : public CheckMenuItem {
 public:
  explicit SimCheckItem(ItemCore core) : core(std::move(core)) {}
  const std::string& id() const override { return core.id; }
  Result<> set_text(std::string text) override { return core.set_text(std::move(text)); }
  Result<bool> is_checked() override { return core.is_checked(); }
  Result<> set_checked(bool checked) override { return core.set_checked(checked); }
  ItemCore core;
};

// Title, flag and entries are const: a submenu never changes after make_submenu.
class SimSubmenu final : public Submenu {
 public:
  SimSubmenu(std::string title, bool enabled, std::vector<MenuEntry> entries)
      : title(std::move(title)), enabled(enabled), entries(std::move(entries)) {}
  const std::string title;
  const bool enabled;
  const std::vector<MenuEntry> entries;
};

class SimMenu final : public Menu {
 public:
  explicit SimMenu(std::vector<MenuEntry> entries) : entries(std::move(entries)) {}
  const std::vector<MenuEntry> entries;
};

// The item behind an entry, whichever alternative holds it; null for other entries.
ItemCore* item_core(const MenuEntry& entry) {
  // Either alternative may hold the item, so both are tried; for a submenu or separator, item
  // stays null.
  const MenuItem* item = nullptr;
  if (auto plain = std::get_if<std::shared_ptr<MenuItem>>(&entry)) item = plain->get();
  if (auto check = std::get_if<std::shared_ptr<CheckMenuItem>>(&entry)) item = check->get();
  // The dynamic_cast accepts only items made by a SimTray. const_cast is used because click
  // changes the mark through the const entries of a menu.
  if (auto sim = dynamic_cast<const SimItem*>(item)) return &const_cast<SimItem*>(sim)->core;
  if (auto sim = dynamic_cast<const SimCheckItem*>(item)) {
    return &const_cast<SimCheckItem*>(sim)->core;
  }
  return nullptr;
}

// Null unless the entry is a submenu made by a SimTray.
const SimSubmenu* submenu_of(const MenuEntry& entry) {
  auto submenu = std::get_if<std::shared_ptr<Submenu>>(&entry);
  return submenu ? dynamic_cast<const SimSubmenu*>(submenu->get()) : nullptr;
}

// Separators and sim-made items and submenus pass. The first other entry fails the whole call, so
// no menu is made from a partly valid list.
Result<> check_entries(const std::vector<MenuEntry>& entries) {
  for (const auto& entry : entries) {
    if (std::holds_alternative<Separator>(entry) || item_core(entry) || submenu_of(entry)) continue;
    return fail("a menu entry was not made by this tray");
  }
  return {};
}

// Null for a missing menu (dynamic_cast of a null pointer) or a non-sim one. Callers skip such
// icons.
const std::vector<MenuEntry>* menu_entries(const std::shared_ptr<Menu>& menu) {
  auto sim = dynamic_cast<const SimMenu*>(menu.get());
  return sim ? &sim->entries : nullptr;
}

// The item with `id`, and whether the user could reach it (it and its submenus enabled).
struct Found {
  ItemCore* core = nullptr;
  // False when the item, or any submenu above it, was made disabled.
  bool reachable = false;
};

// Depth-first, in entry order; the first item with the id wins. Only items are matched, never
// submenu titles. Example: an enabled item "x" inside a disabled submenu comes back with core set
// and reachable false.
Found find_item(const std::vector<MenuEntry>& entries, std::string_view id, bool reachable) {
  for (const auto& entry : entries) {
    if (auto core = item_core(entry); core && core->id == id) {
      return {core, reachable && core->enabled};
    }
    if (auto submenu = submenu_of(entry)) {
      // A submenu with no match does not end the search; the entries after it are still tried.
      if (auto found = find_item(submenu->entries, id, reachable && submenu->enabled); found.core) {
        return found;
      }
    }
  }
  return {};
}

// Writes one line per entry and indents each submenu's entries by two more spaces. Example: [item
// a, submenu More [check b], separator] gives "item a", "submenu More", "  check b", "separator".
// Item text is not shown.
void describe(const std::vector<MenuEntry>& entries, const std::string& indent,
              std::vector<std::string>& lines) {
  for (const auto& entry : entries) {
    if (std::holds_alternative<Separator>(entry)) {
      lines.push_back(indent + "separator");
    } else if (auto core = item_core(entry)) {
      // The optional is tested for presence, not value, so an unchecked check item still prints
      // "check".
      lines.push_back(indent + (core->checked ? "check " : "item ") + core->id);
    } else if (auto submenu = submenu_of(entry)) {
      lines.push_back(indent + "submenu " + submenu->title);
      describe(submenu->entries, indent + "  ", lines);
    }
  }
}

}  // namespace

// When icon_error holds a message, every build_icon fails with that message.
SimTray::SimTray(SimApp& app, std::optional<std::string> icon_error)
    : app_(app), icon_error_(std::move(icon_error)), shared_(std::make_shared<Shared>()) {}

// icons is declared before lock, so the lock is released before the swapped-out icons and their
// menus and items are destroyed.
SimTray::~SimTray() {
  // The icons' menus hold items that hold the shared state: let go of them to end the cycle.
  std::vector<Icon> icons;
  std::lock_guard lock(shared_->mutex);
  icons.swap(shared_->icons);
}

Result<std::shared_ptr<MenuItem>> SimTray::make_item(std::string id, std::string text,
                                                     bool enabled) {
  if (auto ok = on_main_thread(*shared_); !ok) return std::unexpected(ok.error());
  // An empty mark marks this as a plain item. Ids are not checked for uniqueness here.
  return std::make_shared<SimItem>(ItemCore{shared_, std::move(id), std::move(text), enabled, {}});
}

Result<std::shared_ptr<CheckMenuItem>> SimTray::make_check_item(std::string id, std::string text,
                                                                bool enabled, bool checked) {
  if (auto ok = on_main_thread(*shared_); !ok) return std::unexpected(ok.error());
  return std::make_shared<SimCheckItem>(
      ItemCore{shared_, std::move(id), std::move(text), enabled, checked});
}

Result<std::shared_ptr<Submenu>> SimTray::make_submenu(std::string title, bool enabled,
                                                       std::vector<MenuEntry> entries) {
  if (auto ok = on_main_thread(*shared_); !ok) return std::unexpected(ok.error());
  // Entries are checked only after the thread check passes.
  if (auto ok = check_entries(entries); !ok) return std::unexpected(ok.error());
  return std::make_shared<SimSubmenu>(std::move(title), enabled, std::move(entries));
}

Result<std::shared_ptr<Menu>> SimTray::make_menu(std::vector<MenuEntry> entries) {
  if (auto ok = on_main_thread(*shared_); !ok) return std::unexpected(ok.error());
  if (auto ok = check_entries(entries); !ok) return std::unexpected(ok.error());
  return std::make_shared<SimMenu>(std::move(entries));
}

// Checks run in a fixed order: thread, the configured icon error, the menu's kind, then a
// duplicate id. A failed call records nothing. A null menu is accepted, and the PNG bytes are not
// kept.
Result<> SimTray::build_icon(TrayIconSpec wanted) {
  if (auto ok = on_main_thread(*shared_); !ok) return ok;
  if (icon_error_) return fail(*icon_error_);
  if (wanted.menu && !menu_entries(wanted.menu))
    return fail("the tray menu was not made by this tray");
  std::lock_guard lock(shared_->mutex);
  // The duplicate check and the append happen under one hold of the lock.
  for (const auto& icon : shared_->icons) {
    if (icon.id == wanted.id)
      return fail("a tray icon with the id " + wanted.id + " already exists");
  }
  shared_->icons.push_back(Icon{.id = std::move(wanted.id),
                                .tooltip = std::move(wanted.tooltip),
                                .menu = std::move(wanted.menu),
                                .on_menu_event = std::move(wanted.on_menu_event)});
  return {};
}

bool SimTray::built() const {
  std::lock_guard lock(shared_->mutex);
  // True once any icon has been recorded.
  return !shared_->icons.empty();
}

// Searches icons in build order and returns a copy taken under the lock, so later changes to the
// item do not alter it. Reachability is not part of the result.
std::optional<SimTrayItemState> SimTray::item(std::string_view id) const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& icon : shared_->icons) {
    auto entries = menu_entries(icon.menu);
    if (!entries) continue;
    if (auto found = find_item(*entries, id, true); found.core) {
      return SimTrayItemState{found.core->id, found.core->text, found.core->enabled,
                              found.core->checked};
    }
  }
  return std::nullopt;
}

std::vector<std::string> SimTray::layout() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> lines;
  if (shared_->icons.empty()) return lines;
  // Only the icon built last is described. The result is empty when no icon exists or that icon
  // has no menu.
  if (auto entries = menu_entries(shared_->icons.back().menu)) describe(*entries, "", lines);
  return lines;
}

void SimTray::click(std::string_view id) {
  (void)app_.run_on_main([shared = shared_, app = &app_, id = std::string(id)] {
    MenuEventHandler handler;
    {
      // The handler is copied out under the lock and called after the lock is released. A handler
      // that calls set_text or set_checked locks the same mutex, which would otherwise deadlock.
      std::lock_guard lock(shared->mutex);
      for (const auto& icon : shared->icons) {
        auto entries = menu_entries(icon.menu);
        if (!entries) continue;
        // The first icon holding the id decides. If that item is unreachable, the click ends
        // there, even when a later icon has a reachable item with the same id.
        auto found = find_item(*entries, id, true);
        if (!found.core) continue;
        // A disabled entry cannot be activated.
        if (!found.reachable) return;
        // Only check items flip, and this happens before the handler runs, so the handler sees the
        // new mark. The flip ignores the fail_updates switch.
        if (found.core->checked) found.core->checked = !*found.core->checked;
        handler = icon.on_menu_event;
        break;
      }
    }
    // With no handler on the icon, the mark still flips but nothing else happens.
    if (handler) handler(*app, id);
  });
}

// Affects set_text, is_checked and set_checked on every item of this tray. Building menus and
// icons, and clicks, are unaffected.
void SimTray::fail_updates(bool fail) {
  std::lock_guard lock(shared_->mutex);
  shared_->fail_updates = fail;
}

}  // namespace orvelle::platform::sim
