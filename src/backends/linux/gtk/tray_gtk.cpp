#include "backends/linux/gtk/tray_gtk.h"

#include <utility>

#include "backends/linux/sni/status_notifier_icon.h"
#include "backends/linux/xembed/xembed_icon.h"
#include "platform/shell.h"
#include "platform/tray_backend.h"
#include "util/diagnostic.h"

namespace orvelle::platform::gtk {

DesktopTray::DesktopTray(App& app) : Tray(app), identifier_(app.context().identity.identifier) {}

DesktopTray::~DesktopTray() = default;

Result<> DesktopTray::build_icon_impl(const std::shared_ptr<const TrayIconRecord>& icon) {
  // Panels keep what the user chose for an icon (shown or hidden) under its name: one of this
  // application's own, not a bare "main" that other programs use too.
  const std::string name = identifier_ + "-" + icon->id;
  const auto clicked = [this, icon](std::size_t node) { activate(icon, node); };
  // The menu a panel asks the StatusNotifierItem for is the XEmbed icon's GTK menu: the same
  // entries, kept as up to date, whichever of the two shows.
  const std::size_t index = icons_.size();
  const auto menu_asked = [this, index] {
    if (index < icons_.size()) icons_[index].xembed->open_menu_at_pointer();
  };
  auto sni = sni::StatusNotifierIcon::publish(icon, name, clicked, menu_asked);
  if (!sni) return std::unexpected(sni.error());

  const bool in_xembed_tray = !watcher_present();
  if (in_xembed_tray && !told_no_tray_ && !xembed::system_tray_running()) {
    told_no_tray_ = true;
    write_diagnostic(
        "[tray] no system tray: neither a StatusNotifierItem host nor an XEmbed tray runs; "
        "the icon shows once one starts");
  }
  auto xembed = xembed::XembedIcon::make(icon, name, in_xembed_tray, clicked);
  if (!xembed) return std::unexpected(xembed.error());
  icons_.push_back({.sni = std::move(*sni), .xembed = std::move(*xembed)});
  return {};
}

void DesktopTray::item_changed_impl(const MenuItem& item) {
  for (const auto& icon : icons_) {
    icon.sni->item_changed(item);
    icon.xembed->item_changed(item);
  }
}

bool DesktopTray::watcher_present() {
  if (watcher_present_) return *watcher_present_;
  watcher_present_ = false;
  // Without a bus no watcher can come either; the StatusNotifierItem would not have been
  // published.
  bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus_) return false;
  // A bus that does not answer in time counts as no watcher: the icon goes to the XEmbed tray,
  // and the watch below moves it once the bus reports a watcher.
  GVariantRef reply(g_dbus_connection_call_sync(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", sni::kWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, sni::kBusCallTimeoutMs, nullptr, nullptr));
  gboolean owned = false;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  watcher_present_ = owned;
  // Its first report repeats the answer above; later ones move the icons.
  watcher_watch_ = NameWatch(
      nullptr,
      g_bus_watch_name_on_connection(bus_.get(), sni::kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &on_watcher_appeared, &on_watcher_vanished, this, nullptr));
  return *watcher_present_;
}

void DesktopTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<DesktopTray*>(data)->follow_watcher(true);
}

void DesktopTray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<DesktopTray*>(data)->follow_watcher(false);
}

void DesktopTray::follow_watcher(bool present) {
  watcher_present_ = present;
  // The StatusNotifierItem registers with every watcher that appears by itself.
  for (const auto& icon : icons_)
    icon.xembed->set_shown(!present);
}

std::optional<std::string> DesktopTray::bus_name(std::string_view icon_id) const {
  for (const auto& icon : icons_) {
    if (icon.sni->record().id == icon_id) return icon.sni->bus_name();
  }
  return std::nullopt;
}

std::shared_ptr<xembed::XembedIcon> DesktopTray::xembed_icon(std::string_view icon_id) const {
  for (const auto& icon : icons_) {
    if (icon.xembed->record().id == icon_id) return icon.xembed;
  }
  return nullptr;
}

std::optional<std::size_t> DesktopTray::menu_node(std::string_view item_id) const {
  auto found = find_item(item_id);
  if (!found) return std::nullopt;
  return found->node;
}

}  // namespace orvelle::platform::gtk
