/*
 * Implements the shared tray model that backends build on. Items share a Link with their tray; it
 * holds the main thread's id, a pointer to the tray that is cleared when the tray is destroyed,
 * and the mutex for item text, marks and the icon list. Submenus and menus record the Link's
 * address only, so the tray can check that entries are its own. build_icon flattens the menu into
 * numbered nodes with reachability, passes the record to the backend and stores it only if the
 * backend accepts it. Item handle calls and activations lock the mutex just to change state, then
 * call the backend's change hook and the icon's handler after releasing it.
 */
#include "platform/tray.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/tray_backend.h"

namespace orvelle::platform {

namespace tray_detail {

// Outlives the tray while items do, so that a late call on an item fails instead of reaching a
// tray that is gone.
struct Link {
  // Taken when the Tray constructor makes the Link, so the tray's main thread is the thread that
  // constructed it.
  const std::thread::id main_thread = std::this_thread::get_id();
  // Items outlive the tray through their shared_ptr to this Link, so a null here is how a late
  // item call learns the tray is gone.
  Tray* tray = nullptr;      // main thread; null once the tray is gone
  mutable std::mutex mutex;  // every item's text and mark, and the tray's list of icons
};

}  // namespace tray_detail

namespace {

constexpr char kNotMainThread[] = "tray calls must be made on the main thread";

// Appends the entries in preorder; each entry's number is the node count just before it is added.
// Example: [A, Sub[B], C] under root 0 gives A=1, Sub=2, B=3 (child of 2), C=4. The stored entry
// pointers point into the menus' const entry vectors, which the record keeps alive through its
// menu.
void add_nodes(const std::vector<MenuEntry>& entries, std::size_t parent, bool reachable,
               std::vector<MenuNode>& nodes) {
  for (const auto& entry : entries) {
    const std::size_t index = nodes.size();
    // The parent's child list is updated before nodes grows, so no reference into nodes is held
    // across a reallocation.
    nodes[parent].children.push_back(index);
    const MenuItem* item = item_of(entry);
    const Submenu* submenu = submenu_of(entry);
    // A separator counts as enabled, so its reachability depends only on the submenus above it.
    const bool enabled = item ? item->enabled() : submenu ? submenu->enabled() : true;
    nodes.push_back({.entry = &entry, .parent = parent, .reachable = reachable && enabled});
    if (submenu) add_nodes(submenu->entries(), index, reachable && enabled, nodes);
  }
}

}  // namespace

// A check item is returned through its MenuItem base; submenus and separators give null.
MenuItem* item_of(const MenuEntry& entry) {
  if (auto plain = std::get_if<std::shared_ptr<MenuItem>>(&entry)) return plain->get();
  if (auto check = std::get_if<std::shared_ptr<CheckMenuItem>>(&entry)) return check->get();
  return nullptr;
}

const Submenu* submenu_of(const MenuEntry& entry) {
  auto submenu = std::get_if<std::shared_ptr<Submenu>>(&entry);
  return submenu ? submenu->get() : nullptr;
}

// Everything before the first tab is the label, and the rest is the key hint. "Quit\tCtrl+Q" gives
// "Quit" and "Ctrl+Q"; "a\tb\tc" gives "a" and "b\tc". Both are views into text, so they are valid
// only while text lives.
ItemText split_item_text(std::string_view text) {
  const auto tab = text.find('\t');
  if (tab == std::string_view::npos) return {.label = text, .key_hint = {}};
  return {.label = text.substr(0, tab), .key_hint = text.substr(tab + 1)};
}

std::vector<MenuNode> menu_nodes(const Menu* menu) {
  // Node 0 stands for the menu itself and has no entry. A null menu leaves only that node.
  std::vector<MenuNode> nodes(1);
  if (menu) add_nodes(menu->entries(), 0, true, nodes);
  return nodes;
}

// ---- Items ----

MenuItem::MenuItem(Made, std::shared_ptr<tray_detail::Link> link, std::string id, std::string text,
                   bool enabled, std::optional<bool> mark)
    : link_(std::move(link)),
      id_(std::move(id)),
      enabled_(enabled),
      text_(std::move(text)),
      mark_(mark) {}

MenuItem::~MenuItem() = default;

// Copied under the link's lock, so a read from any thread never sees a change half made.
std::string MenuItem::text() const {
  std::lock_guard lock(link_->mutex);
  return text_;
}

std::optional<bool> MenuItem::mark() const {
  std::lock_guard lock(link_->mutex);
  return mark_;
}

// Checks run in order: thread, then whether the tray still lives, then the backend hook. The tray
// pointer is only touched on the main thread, so the thread check must come first.
Result<Tray*> MenuItem::tray_for_call() const {
  if (std::this_thread::get_id() != link_->main_thread) return fail(kNotMainThread);
  if (link_->tray == nullptr) return fail("the tray of the menu item " + id_ + " is gone");
  if (auto ok = link_->tray->item_call_impl(*this); !ok) return std::unexpected(ok.error());
  return link_->tray;
}

Result<> MenuItem::set_text(std::string text) {
  auto tray = tray_for_call();
  if (!tray) return std::unexpected(tray.error());
  {
    std::lock_guard lock(link_->mutex);
    text_ = std::move(text);
  }
  (*tray)->item_changed_impl(*this);
  return {};
}

// Unlike mark(), this goes through tray_for_call, so it fails once the tray is gone or the backend
// refuses.
Result<bool> MenuItem::read_mark() {
  auto tray = tray_for_call();
  if (!tray) return std::unexpected(tray.error());
  std::lock_guard lock(link_->mutex);
  return mark_.value_or(false);
}

Result<> MenuItem::write_mark(bool checked) {
  auto tray = tray_for_call();
  if (!tray) return std::unexpected(tray.error());
  {
    std::lock_guard lock(link_->mutex);
    mark_ = checked;
  }
  (*tray)->item_changed_impl(*this);
  return {};
}

// ---- The tray ----

Tray::Tray(App& app) : app_(app), link_(std::make_shared<tray_detail::Link>()) {
  // Items made from now on reach this tray through the Link.
  link_->tray = this;
}

Tray::~Tray() {
  // Items that outlive the tray keep the Link, so their later calls fail with "is gone" instead of
  // reaching a destroyed tray.
  link_->tray = nullptr;
}

Result<> Tray::on_main_thread() const {
  if (std::this_thread::get_id() != link_->main_thread) return fail(kNotMainThread);
  return {};
}

Result<std::shared_ptr<MenuItem>> Tray::make_item(std::string id, std::string text, bool enabled) {
  if (auto ok = on_main_thread(); !ok) return std::unexpected(ok.error());
  return std::make_shared<MenuItem>(MenuItem::Made{}, link_, std::move(id), std::move(text),
                                    enabled, std::nullopt);
}

Result<std::shared_ptr<CheckMenuItem>> Tray::make_check_item(std::string id, std::string text,
                                                             bool enabled, bool checked) {
  if (auto ok = on_main_thread(); !ok) return std::unexpected(ok.error());
  return std::make_shared<CheckMenuItem>(MenuItem::Made{}, link_, std::move(id), std::move(text),
                                         enabled, checked);
}

// Items are matched by the Link they share and submenus by its address; separators always pass.
// One entry from another tray fails the whole call.
Result<> Tray::check_entries(const std::vector<MenuEntry>& entries) const {
  for (const auto& entry : entries) {
    if (std::holds_alternative<Separator>(entry)) continue;
    const MenuItem* item = item_of(entry);
    const Submenu* submenu = submenu_of(entry);
    if ((item && item->link_ == link_) || (submenu && submenu->link_ == link_.get())) continue;
    return fail("a menu entry was not made by this tray");
  }
  return {};
}

Result<std::shared_ptr<Submenu>> Tray::make_submenu(std::string title, bool enabled,
                                                    std::vector<MenuEntry> entries) {
  if (auto ok = on_main_thread(); !ok) return std::unexpected(ok.error());
  if (auto ok = check_entries(entries); !ok) return std::unexpected(ok.error());
  return std::make_shared<Submenu>(Submenu::Made{}, link_.get(), std::move(title), enabled,
                                   std::move(entries));
}

Result<std::shared_ptr<Menu>> Tray::make_menu(std::vector<MenuEntry> entries) {
  if (auto ok = on_main_thread(); !ok) return std::unexpected(ok.error());
  if (auto ok = check_entries(entries); !ok) return std::unexpected(ok.error());
  // The menu records only this tray's Link address; build_icon compares it to reject menus from
  // other trays.
  return std::make_shared<Menu>(Menu::Made{}, link_.get(), std::move(entries));
}

// Checks run in order: thread, the menu's owner, then a duplicate id. The record is appended only
// after the backend publishes it, so a failed build leaves no icon and its id can be used again.
Result<> Tray::build_icon(TrayIconSpec spec) {
  if (auto ok = on_main_thread(); !ok) return ok;
  if (spec.menu && spec.menu->link_ != link_.get()) {
    return fail("the tray menu was not made by this tray");
  }
  if (std::ranges::any_of(icons(), [&](const auto& icon) { return icon->id == spec.id; })) {
    return fail("a tray icon with the id " + spec.id + " already exists");
  }
  // Node reachability is computed once here; the enabled flags of items and submenus are const, so
  // it stays correct.
  auto nodes = menu_nodes(spec.menu.get());
  auto icon = std::make_shared<const TrayIconRecord>(
      TrayIconRecord{.id = std::move(spec.id),
                     .icon_png = std::move(spec.icon_png),
                     .tooltip = std::move(spec.tooltip),
                     .menu = std::move(spec.menu),
                     .on_menu_event = std::move(spec.on_menu_event),
                     .nodes = std::move(nodes)});
  if (auto built = build_icon_impl(icon); !built) return built;
  std::lock_guard lock(link_->mutex);
  icons_.push_back(std::move(icon));
  return {};
}

std::vector<std::shared_ptr<const TrayIconRecord>> Tray::icons() const {
  std::lock_guard lock(link_->mutex);
  // Returns a copy, so callers can walk the icons without holding the lock.
  return icons_;
}

// Icons are searched in build order and nodes in preorder; with duplicate ids, only the first
// match is returned. Node 0 has no entry and is skipped.
std::optional<Tray::FoundItem> Tray::find_item(std::string_view id) const {
  for (const auto& icon : icons()) {
    for (std::size_t node = 0; node < icon->nodes.size(); ++node) {
      const MenuEntry* entry = icon->nodes[node].entry;
      MenuItem* item = entry ? item_of(*entry) : nullptr;
      if (item && item->id() == id) {
        return FoundItem{
            .icon = icon, .node = node, .item = item, .reachable = icon->nodes[node].reachable};
      }
    }
  }
  return std::nullopt;
}

void Tray::activate(const std::shared_ptr<const TrayIconRecord>& icon, std::size_t node) {
  // Node 0, separators, submenus and numbers past the end all end here without effect.
  if (!on_main_thread() || node >= icon->nodes.size()) return;
  const MenuNode& activated = icon->nodes[node];
  MenuItem* item = activated.entry ? item_of(*activated.entry) : nullptr;
  if (item && activated.reachable) deliver(icon, *item);
}

void Tray::activate(std::string_view item_id) {
  if (!on_main_thread()) return;
  auto found = find_item(item_id);
  // Only the first item with the id is tried; if it is unreachable, nothing happens, even when a
  // later icon has a reachable item with the same id.
  if (found && found->reachable) deliver(found->icon, *found->item);
}

void Tray::deliver(const std::shared_ptr<const TrayIconRecord>& icon, MenuItem& item) {
  bool flipped = false;
  {
    std::lock_guard lock(link_->mutex);
    // Only check items have a mark. The flip happens under the lock, and the backend hook is
    // called after the lock is released.
    if (item.mark_) {
      item.mark_ = !*item.mark_;
      flipped = true;
    }
  }
  // Plain items cause no change notification, and the handler runs after the backend has seen the
  // new mark.
  if (flipped) item_changed_impl(item);
  // The handler gets the item's mark as the user asked for it.
  if (icon->on_menu_event) icon->on_menu_event(app_, item.id());
}

}  // namespace orvelle::platform
