// One tray icon on the session bus, on a connection of its own: a StatusNotifierItem at
// /StatusNotifierItem whose menu is a com.canonical.dbusmenu object at /MenuBar, under the name
// "org.kde.StatusNotifierItem-<pid>-<n>", registered with the StatusNotifierWatcher whenever
// one is on the bus.
//
// Threads: made, used and dropped on the main thread; the bus's calls are answered on the
// default main context, which the main thread runs.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "backends/linux/gdbus_handles.h"
#include "backends/linux/sni/icon_pixmap.h"
#include "platform/tray_backend.h"

namespace orvelle::platform::sni {

// The bus name of the StatusNotifierWatcher, which panels that host StatusNotifierItems run.
inline constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
// How long a call to the bus daemon may keep the main thread waiting: a wedged bus must not
// stall start-up.
inline constexpr gint kBusCallTimeoutMs = 1000;

class StatusNotifierIcon : public std::enable_shared_from_this<StatusNotifierIcon> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Main thread: the user clicked the menu entry numbered `node`; called after the click's
  // call has been answered.
  using Clicked = std::function<void(std::size_t node)>;
  // Main thread: the host asked for the menu itself (Activate or ContextMenu, which panels that
  // ignore ItemIsMenu call on a click on the icon); called after the call has been answered.
  using MenuAsked = std::function<void()>;

  // Main thread: decodes the picture, connects to the session bus, exports both objects and
  // takes the name. `item_id` is the Id panels know the icon by. Fails with the decoder's or
  // GLib's error text.
  static Result<std::shared_ptr<StatusNotifierIcon>> publish(
      std::shared_ptr<const TrayIconRecord> record, std::string item_id, Clicked on_clicked,
      MenuAsked on_menu_asked);

  StatusNotifierIcon(Key, std::shared_ptr<const TrayIconRecord> record, std::string item_id,
                     IconPixmap pixmap, Clicked on_clicked, MenuAsked on_menu_asked);
  ~StatusNotifierIcon();
  StatusNotifierIcon(const StatusNotifierIcon&) = delete;
  StatusNotifierIcon& operator=(const StatusNotifierIcon&) = delete;

  const TrayIconRecord& record() const { return *record_; }
  const std::string& bus_name() const { return bus_name_; }

  // Main thread: tells the menu's readers that `item` shows another text or mark.
  void item_changed(const MenuItem& item);

 private:
  Result<> connect();
  void register_with_watcher();
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
  static gboolean on_changes_due(gpointer data);
  void send_changes();

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                           gpointer data);
  static GVariant* get_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer data);
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* get_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer data);
  void answer_menu_call(const std::string& method, GVariant* parameters,
                        GDBusMethodInvocation* invocation);

  bool knows(std::int32_t id) const;
  GVariant* layout(std::size_t node, std::int32_t depth,
                   const std::vector<std::string>& wanted) const;
  void emit(const char* signal, GVariant* parameters);

  const std::shared_ptr<const TrayIconRecord> record_;
  const std::string item_id_;
  const IconPixmap pixmap_;
  const Clicked on_clicked_;
  const MenuAsked on_menu_asked_;
  const std::string bus_name_;

  // Torn down from the bottom up: the calls and the watch first, the connection last.
  GObjectRef<GDBusConnection> connection_;
  Handle<GDBusNodeInfo, g_dbus_node_info_unref> interfaces_;
  ExportedObject item_object_;
  ExportedObject menu_object_;
  NameWatch watcher_watch_;
  GObjectRef<GCancellable> pending_calls_;
  std::set<std::size_t> changed_nodes_;  // not yet signalled, in menu order
  AttachedSource changes_due_;           // sends them once the loop is idle
};

}  // namespace orvelle::platform::sni
