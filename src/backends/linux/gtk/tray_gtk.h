// The tray of the GTK shell. Each icon is both a StatusNotifierItem on the session bus (sni/)
// and an XEmbed system-tray icon (xembed/), and one of the two shows: the StatusNotifierItem
// while a StatusNotifierWatcher is on the bus (panels that host both protocols show it once),
// otherwise the XEmbed icon, docked in the screen's XEmbed tray now or once one starts. Which
// one is chosen when the icon is built and follows the watcher coming and going afterwards.
// When neither kind of tray runs as the first icon is built, one "[tray]" line on standard
// error says so.
//
// Threads: every call on the main thread, which runs the default GLib main context.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/linux/gdbus_handles.h"
#include "platform/tray.h"

namespace orvelle::platform {
namespace sni {
class StatusNotifierIcon;
}
namespace xembed {
class XembedIcon;
}
}  // namespace orvelle::platform

namespace orvelle::platform::gtk {

class DesktopTray final : public Tray {
 public:
  explicit DesktopTray(App& app);
  ~DesktopTray() override;

  // Main thread: the bus name of the icon with `icon_id`, and its XEmbed icon; none before it
  // is built.
  std::optional<std::string> bus_name(std::string_view icon_id) const;
  std::shared_ptr<xembed::XembedIcon> xembed_icon(std::string_view icon_id) const;
  // Main thread: the number of the first item with `item_id` in its icon's menu.
  std::optional<std::size_t> menu_node(std::string_view item_id) const;

 private:
  struct ShownIcon {
    std::shared_ptr<sni::StatusNotifierIcon> sni;
    std::shared_ptr<xembed::XembedIcon> xembed;
  };

  Result<> build_icon_impl(const std::shared_ptr<const TrayIconRecord>& icon) override;
  void item_changed_impl(const MenuItem& item) override;

  // Whether a watcher is on the bus now; watches it from the first call on.
  bool watcher_present();
  void follow_watcher(bool present);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data);

  const std::string identifier_;
  std::vector<ShownIcon> icons_;
  std::optional<bool> watcher_present_;  // none until the first icon
  bool told_no_tray_ = false;
  GObjectRef<GDBusConnection> bus_;
  // Last, so that it goes first: it calls into the members above.
  NameWatch watcher_watch_;
};

}  // namespace orvelle::platform::gtk
