// Tray icon with a menu. Items are shared handles: the menu and the program's handler both
// keep them. Every call is made on the main thread (the thread that made the tray); a call from
// elsewhere fails. When the user activates a check item, the service flips its mark first and
// then delivers the menu event.
//
// Backends: Tray holds what every tray shares (the item model, the icons, finding an item and
// whether the user can reach it, activation). A backend derives from it and supplies only the
// hooks at the end of the class; platform/tray_backend.h has what backends need besides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace orvelle::platform {

class App;
class Tray;
struct TrayIconRecord;

namespace tray_detail {
struct Link;  // what items share with their tray (tray.cpp)
}

class MenuItem {
 protected:
  struct Made {  // only the tray makes items
    explicit Made() = default;
  };

 public:
  MenuItem(Made, std::shared_ptr<tray_detail::Link> link, std::string id, std::string text,
           bool enabled, std::optional<bool> mark);
  virtual ~MenuItem();
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  // Any thread.
  const std::string& id() const { return id_; }
  bool enabled() const { return enabled_; }
  // Any thread: the text and, for a check item, the mark as the menu shows them now.
  std::string text() const;
  std::optional<bool> mark() const;

  // Main thread.
  Result<> set_text(std::string text);

 protected:
  Result<bool> read_mark();
  Result<> write_mark(bool checked);

 private:
  friend class Tray;
  // The tray this item belongs to, for a call on the main thread while the tray lives and its
  // backend takes the call; otherwise the reason why not.
  Result<Tray*> tray_for_call() const;

  const std::shared_ptr<tray_detail::Link> link_;
  const std::string id_;
  const bool enabled_;
  std::string text_;          // guarded by the link's lock
  std::optional<bool> mark_;  // guarded by the link's lock; none for a plain item
};

class CheckMenuItem final : public MenuItem {
 public:
  CheckMenuItem(Made made, std::shared_ptr<tray_detail::Link> link, std::string id,
                std::string text, bool enabled, bool checked)
      : MenuItem(made, std::move(link), std::move(id), std::move(text), enabled, checked) {}

  // Main thread.
  Result<bool> is_checked() { return read_mark(); }
  Result<> set_checked(bool checked) { return write_mark(checked); }
};

class Submenu;
struct Separator {};

using MenuEntry = std::variant<std::shared_ptr<MenuItem>, std::shared_ptr<CheckMenuItem>,
                               std::shared_ptr<Submenu>, Separator>;

// A submenu or a menu never changes once made; only its items' texts and marks do.
class Submenu {
  struct Made {
    explicit Made() = default;
  };

 public:
  Submenu(Made, const tray_detail::Link* link, std::string title, bool enabled,
          std::vector<MenuEntry> entries)
      : link_(link), title_(std::move(title)), enabled_(enabled), entries_(std::move(entries)) {}

  // Any thread.
  const std::string& title() const { return title_; }
  bool enabled() const { return enabled_; }
  const std::vector<MenuEntry>& entries() const { return entries_; }

 private:
  friend class Tray;
  const tray_detail::Link* const link_;  // which tray made it; never followed
  const std::string title_;
  const bool enabled_;
  const std::vector<MenuEntry> entries_;
};

class Menu {
  struct Made {
    explicit Made() = default;
  };

 public:
  Menu(Made, const tray_detail::Link* link, std::vector<MenuEntry> entries)
      : link_(link), entries_(std::move(entries)) {}

  // Any thread.
  const std::vector<MenuEntry>& entries() const { return entries_; }

 private:
  friend class Tray;
  const tray_detail::Link* const link_;  // which tray made it; never followed
  const std::vector<MenuEntry> entries_;
};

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
  virtual ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Main thread. Entries of submenus and menus must have been made by this tray.
  Result<std::shared_ptr<MenuItem>> make_item(std::string id, std::string text, bool enabled);
  Result<std::shared_ptr<CheckMenuItem>> make_check_item(std::string id, std::string text,
                                                         bool enabled, bool checked);
  Result<std::shared_ptr<Submenu>> make_submenu(std::string title, bool enabled,
                                                std::vector<MenuEntry> entries);
  Result<std::shared_ptr<Menu>> make_menu(std::vector<MenuEntry> entries);
  // Main thread. The icon lives as long as the tray, which is until the process ends. Fails
  // for a second icon with the same id, a menu made by another tray, or where the backend
  // cannot publish the icon.
  Result<> build_icon(TrayIconSpec spec);

 protected:
  // On the thread that is to be the tray's main thread; `app` is handed to the menu handlers.
  explicit Tray(App& app);

  // Any thread: the icons built so far, in order.
  std::vector<std::shared_ptr<const TrayIconRecord>> icons() const;

  struct FoundItem {
    std::shared_ptr<const TrayIconRecord> icon;
    std::size_t node = 0;  // its number in the icon's menu
    MenuItem* item = nullptr;
    bool reachable = false;  // it and every submenu above it enabled
  };
  // Any thread: the first item with `id` in the icons' menus, in the order they were built.
  std::optional<FoundItem> find_item(std::string_view id) const;

  // Main thread: the user activated the entry numbered `node` of `icon`'s menu (see
  // TrayIconRecord::nodes). Separators, submenus, unknown numbers and entries the user cannot
  // reach are ignored; a check item's mark flips, then the icon's handler gets the item's id.
  void activate(const std::shared_ptr<const TrayIconRecord>& icon, std::size_t node);
  // Main thread: the same for the first item with `id`.
  void activate(std::string_view item_id);

 private:
  friend class MenuItem;

  // ---- Backend hooks ----
  // Main thread, once the spec has passed the shared checks: publishes the icon. The record
  // stays the same for the tray's life.
  virtual Result<> build_icon_impl(const std::shared_ptr<const TrayIconRecord>& icon) = 0;
  // Main thread, before an item's text or mark is read or changed through its handle: an error
  // refuses the call.
  virtual Result<> item_call_impl(const MenuItem&) { return {}; }
  // Main thread: an item's text or mark has changed (through its handle or an activation).
  virtual void item_changed_impl(const MenuItem&) {}

  Result<> on_main_thread() const;
  Result<> check_entries(const std::vector<MenuEntry>& entries) const;
  void deliver(const std::shared_ptr<const TrayIconRecord>& icon, MenuItem& item);

  App& app_;
  const std::shared_ptr<tray_detail::Link> link_;
  std::vector<std::shared_ptr<const TrayIconRecord>> icons_;  // guarded by the link's lock
};

}  // namespace orvelle::platform
