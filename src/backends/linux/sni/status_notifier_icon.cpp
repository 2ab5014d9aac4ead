/*
 * Publishes one tray icon on the session bus as a StatusNotifierItem with a com.canonical.dbusmenu
 * menu beside it, over a connection of its own. publish decodes the picture, builds the icon and
 * calls connect, which exports both objects, claims a name unique to this icon, and registers with
 * the watcher each time one appears. Bus calls reach static GDBus callbacks that get the icon as
 * user data and answer from the shared TrayIconRecord. Each node's index there is its dbusmenu id.
 * item_changed collects the changed nodes, and an idle source later sends them as one signal; the
 * weak pointers handed to sources and watches let a late callback find the icon gone.
 */
#include "backends/linux/sni/status_notifier_icon.h"

#include <unistd.h>

#include <atomic>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/linux/sni/dbusmenu_values.h"

namespace orvelle::platform::sni {

namespace {

// The Menu property names kMenuPath, which is how a host finds the menu object.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// Menus are built whole and never change shape, so their layout keeps its first revision.
constexpr std::uint32_t kLayoutRevision = 1;

// Written from the public specifications of StatusNotifierItem and com.canonical.dbusmenu.
constexpr char kInterfaces[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// The process id and a counter keep names apart across processes and across icons of one process:
// the second icon of process 4321 gets "org.kde.StatusNotifierItem-4321-2". The counter is atomic
// so icons made on different threads still get different numbers.
std::string next_bus_name() {
  static std::atomic<unsigned> icons_made = 0;
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
         std::to_string(++icons_made);
}

// "&s" borrows each string from the variant, so it is copied into a std::string before the variant
// can be freed.
std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> strings;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text))
    strings.emplace_back(text);
  return strings;
}

// Ids are kept in the caller's order, duplicates included.
std::vector<std::int32_t> ids_of(GVariant* array) {
  std::vector<std::int32_t> ids;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  std::int32_t id = 0;
  while (g_variant_iter_next(&iter, "i", &id))
    ids.push_back(id);
  return ids;
}

// An empty vector gives an empty "ai", which AboutToShowGroup sends as its updates.
GVariant* id_array(const std::vector<std::int32_t>& ids) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(),
                                   sizeof(std::int32_t));
}

// This answers the invocation, so callers return right after it.
void return_unknown_id(GDBusMethodInvocation* invocation, std::int32_t id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item has the id %d", id);
}

// The watcher's answer is not needed: without one the icon stays exported and registers when
// a watcher appears.
void on_registered(GObject* connection, GAsyncResult* result, gpointer) {
  // Finishing the call frees the reply through GVariantRef and drops any error, including the one
  // a cancelled call ends with. No user data is passed, so this never touches an icon that may
  // already be gone.
  GError* error = nullptr;
  GVariantRef reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error));
  if (error) g_error_free(error);
}

}  // namespace

// The picture is decoded before any bus work, so a bad image fails first. connect runs only after
// make_shared, because weak_from_this is empty until a shared_ptr owns the icon. If connect fails,
// the icon is dropped here and its destructor undoes whatever connect had done.
Result<std::shared_ptr<StatusNotifierIcon>> StatusNotifierIcon::publish(
    std::shared_ptr<const TrayIconRecord> record, std::string item_id, Clicked on_clicked,
    MenuAsked on_menu_asked) {
  auto pixmap = decode_icon_pixmap(record->icon_png);
  if (!pixmap) return std::unexpected(pixmap.error());
  auto icon = std::make_shared<StatusNotifierIcon>(Key{}, std::move(record), std::move(item_id),
                                                   std::move(*pixmap), std::move(on_clicked),
                                                   std::move(on_menu_asked));
  if (auto connected = icon->connect(); !connected) return std::unexpected(connected.error());
  return icon;
}

StatusNotifierIcon::StatusNotifierIcon(Key, std::shared_ptr<const TrayIconRecord> record,
                                       std::string item_id, IconPixmap pixmap, Clicked on_clicked,
                                       MenuAsked on_menu_asked)
    : record_(std::move(record)),
      item_id_(std::move(item_id)),
      pixmap_(std::move(pixmap)),
      on_clicked_(std::move(on_clicked)),
      on_menu_asked_(std::move(on_menu_asked)),
      bus_name_(next_bus_name()),
      pending_calls_(adopt(g_cancellable_new())) {}

// The pending registration call is cancelled first. Then the watch and both exported objects are
// dropped before the connection they were made on is closed.
StatusNotifierIcon::~StatusNotifierIcon() {
  g_cancellable_cancel(pending_calls_.get());
  watcher_watch_.reset();
  menu_object_.reset();
  item_object_.reset();
  // Closing gives the name back, which tells the watcher that the icon is gone.
  if (connection_) g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
}

// The connection is private to this icon rather than the shared session bus, so closing it takes
// only this icon's name with it. The flags have it authenticate as a client and join the bus as a
// message-bus connection. Each failure returns the error's text and leaves members set so far for
// the destructor.
Result<> StatusNotifierIcon::connect() {
  GError* error = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!address) return fail(take_message(error));
  connection_ = adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection_) return fail(take_message(error));

  interfaces_.reset(g_dbus_node_info_new_for_xml(kInterfaces, &error));
  if (!interfaces_) return fail(take_message(error));
  // Calls are answered on the main thread's context, where this runs.
  static const GDBusInterfaceVTable item_calls{.method_call = &on_item_call,
                                               .get_property = &get_item_property};
  static const GDBusInterfaceVTable menu_calls{.method_call = &on_menu_call,
                                               .get_property = &get_menu_property};
  // Objects are registered with the raw `this` as user data and no free function, so they must be
  // unregistered before the icon goes, as the destructor does. An id of 0 means registration
  // failed.
  const auto export_object = [&](const char* path, const char* name,
                                 const GDBusInterfaceVTable& calls) -> Result<ExportedObject> {
    const guint id = g_dbus_connection_register_object(
        connection_.get(), path, g_dbus_node_info_lookup_interface(interfaces_.get(), name), &calls,
        this, nullptr, &error);
    if (id == 0) return fail(take_message(error));
    return ExportedObject(connection_.get(), id);
  };
  // The item is exported before the menu, and a failed menu export leaves item_object_ set for the
  // destructor to drop.
  auto item = export_object(kItemPath, kItemInterface, item_calls);
  if (!item) return std::unexpected(item.error());
  item_object_ = std::move(*item);
  auto menu = export_object(kMenuPath, kMenuInterface, menu_calls);
  if (!menu) return std::unexpected(menu.error());
  menu_object_ = std::move(*menu);

  // The name is unique to this icon of this process; failing to get it means the bus refused.
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  // With DoNotQueue a taken name is refused at once instead of queueing. Any answer but primary
  // owner makes publish fail.
  GVariantRef reply(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", bus_name_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error));
  if (!reply) return fail(take_message(error));
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  if (answer != kPrimaryOwner) return fail("couldn't own the bus name " + bus_name_);

  // Called at once when a watcher is already there, and each time one (re)appears.
  watcher_watch_ =
      NameWatch(nullptr, g_bus_watch_name_on_connection(
                             connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                             &on_watcher_appeared, nullptr,
                             give_user_data(std::weak_ptr<StatusNotifierIcon>(weak_from_this())),
                             destroy_user_data<std::weak_ptr<StatusNotifierIcon>>));
  return {};
}

void StatusNotifierIcon::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*,
                                             gpointer data) {
  // weak_target gives nothing when the icon has been destroyed, and then the appearance is
  // ignored.
  if (auto icon = weak_target<StatusNotifierIcon>(data)) icon->register_with_watcher();
}

// The watcher is told the bus name, not the object path. The call is asynchronous with the default
// timeout and uses pending_calls_, so destroying the icon cancels it. It is sent again on each
// appearance, because a restarted watcher starts with no items.
void StatusNotifierIcon::register_with_watcher() {
  g_dbus_connection_call(connection_.get(), kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, pending_calls_.get(), &on_registered,
                         nullptr);
}

// ---- org.kde.StatusNotifierItem ----

void StatusNotifierIcon::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* method, GVariant*,
                                      GDBusMethodInvocation* invocation, gpointer data) {
  const auto& icon = *static_cast<StatusNotifierIcon*>(data);
  const std::string_view name = method;
  // Every method, including SecondaryActivate and Scroll, gets the same empty reply, sent before
  // the program is asked to open its menu.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The item is a menu, and hosts that honour ItemIsMenu open it themselves and never call
  // these; mate-panel, lxqt-panel and Plasma call Activate on a left click all the same, and
  // ContextMenu where they show no menu of their own: both open the same menu, at the pointer.
  // A middle click (SecondaryActivate) and the wheel ask nothing of the program.
  if ((name == "Activate" || name == "ContextMenu") && icon.on_menu_asked_) icon.on_menu_asked_();
}

GVariant* StatusNotifierIcon::get_item_property(GDBusConnection*, const gchar*, const gchar*,
                                                const gchar*, const gchar* property, GError** error,
                                                gpointer data) {
  const auto& icon = *static_cast<StatusNotifierIcon*>(data);
  const std::string_view name = property;
  // Every value is built fresh on each read from the record and the decoded pixmap. Title and the
  // tooltip's title both show the record's tooltip text.
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(icon.item_id_.c_str());
  if (name == "Title") return g_variant_new_string(icon.record_->tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  // An empty IconName leaves IconPixmap as the only picture the item offers.
  if (name == "IconName") return g_variant_new_string("");
  if (name == "ItemIsMenu") return g_variant_new_boolean(true);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  // The array holds one entry: width, height and the pixmap's bytes in A, R, G, B order.
  if (name == "IconPixmap") {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.pixmap_.argb.data(),
                                                icon.pixmap_.argb.size(), 1);
    GVariant* pixmap = g_variant_new("(ii@ay)", icon.pixmap_.width, icon.pixmap_.height, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
  }
  if (name == "ToolTip") {
    // The tooltip has no icon name, no pixmaps, the tooltip text as its title and an empty
    // description.
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         icon.record_->tooltip.c_str(), "");
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// ---- com.canonical.dbusmenu ----

bool StatusNotifierIcon::knows(std::int32_t id) const {
  // Ids are indexes into record_->nodes, so with 4 nodes only 0 to 3 are known. The sign check
  // comes first so that a negative id is not cast to a huge size.
  return id >= 0 && static_cast<std::size_t>(id) < record_->nodes.size();
}

// A negative depth is passed down unchanged and so covers the whole subtree. 0 gives the node with
// an empty child list, and each level below gets one less. For example, depth 1 on node 0 gives
// node 0 and its children, each with no children of its own. Each child is wrapped in "v" because
// the layout's child list is "av".
GVariant* StatusNotifierIcon::layout(std::size_t node, std::int32_t depth,
                                     const std::vector<std::string>& wanted) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (std::size_t child : record_->nodes[node].children) {
      g_variant_builder_add(&children, "v", layout(child, depth < 0 ? depth : depth - 1, wanted));
    }
  }
  return g_variant_new("(i@a{sv}@av)", static_cast<std::int32_t>(node),
                       properties_value(record_->nodes[node], wanted),
                       g_variant_builder_end(&children));
}

void StatusNotifierIcon::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer data) {
  // The user data is the icon given at registration; the member function does the work.
  static_cast<StatusNotifierIcon*>(data)->answer_menu_call(method, parameters, invocation);
}

void StatusNotifierIcon::answer_menu_call(const std::string& method, GVariant* parameters,
                                          GDBusMethodInvocation* invocation) {
  if (method == "GetLayout") {
    std::int32_t parent = 0;
    std::int32_t depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    // "@as" hands over a reference, which owned_names frees on every path, the unknown-id return
    // included.
    GVariantRef owned_names(names);
    if (!knows(parent)) return return_unknown_id(invocation, parent);
    // The revision is always kLayoutRevision. An empty list of property names returns every
    // property.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", kLayoutRevision, layout(parent, depth, strings_of(names))));
  } else if (method == "GetGroupProperties") {
    GVariantRef ids(g_variant_get_child_value(parameters, 0));
    GVariantRef names(g_variant_get_child_value(parameters, 1));
    const auto wanted = strings_of(names.get());
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    // Unknown ids are skipped without an error. Known ids are answered in the caller's order, a
    // repeated id once per mention.
    for (std::int32_t id : ids_of(ids.get())) {
      if (!knows(id)) continue;
      g_variant_builder_add(&found, "(i@a{sv})", id, properties_value(record_->nodes[id], wanted));
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&found)));
  } else if (method == "GetProperty") {
    std::int32_t id = 0;
    const char* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    if (!knows(id)) return return_unknown_id(invocation, id);
    // A property the node does not have now, such as the shortcut of an item without a hint, gets
    // InvalidArgs rather than an empty value.
    for (auto& [property, value] : node_properties(record_->nodes[id])) {
      if (property == name) {
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
      }
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "the menu item %d has no property %s", id, name);
  } else if (method == "Event") {
    std::int32_t id = 0;
    const char* event = nullptr;
    // The data and timestamp are skipped by passing nullptr.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!knows(id)) return return_unknown_id(invocation, id);
    // The event name points into the call's parameters, so it is compared before the reply, which
    // hands the invocation over.
    const bool clicked = std::string_view(event) == "clicked";
    // The caller has its answer before the program acts on the click.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Only "clicked" reaches the program, with the node's index. Other events on a known id are
    // answered and ignored.
    if (clicked) on_clicked_(static_cast<std::size_t>(id));
  } else if (method == "EventGroup") {
    // Unknown ids are reported back while clicks on known ids are collected. The reply goes first
    // and the clicks run after it, in the order sent. With 5 nodes, events (2, clicked) and (9,
    // clicked) reply [9] and then click node 2.
    GVariantRef events(g_variant_get_child_value(parameters, 0));
    std::vector<std::size_t> clicks;
    std::vector<std::int32_t> unknown;
    GVariantIter iter;
    g_variant_iter_init(&iter, events.get());
    std::int32_t id = 0;
    const char* event = nullptr;
    while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (!knows(id)) {
        unknown.push_back(id);
      } else if (std::string_view(event) == "clicked") {
        clicks.push_back(static_cast<std::size_t>(id));
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", id_array(unknown)));
    for (std::size_t node : clicks)
      on_clicked_(node);
  } else if (method == "AboutToShow") {
    std::int32_t id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!knows(id)) return return_unknown_id(invocation, id);
    // needUpdate is false for every known id, since the layout never changes.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", false));
  } else if (method == "AboutToShowGroup") {
    GVariantRef ids(g_variant_get_child_value(parameters, 0));
    std::vector<std::int32_t> unknown;
    for (std::int32_t id : ids_of(ids.get())) {
      if (!knows(id)) unknown.push_back(id);
    }
    // No id needs an update; only the unknown ids are listed as errors.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", id_array({}), id_array(unknown)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method.c_str());
  }
}

GVariant* StatusNotifierIcon::get_menu_property(GDBusConnection*, const gchar*, const gchar*,
                                                const gchar*, const gchar* property, GError** error,
                                                gpointer) {
  const std::string_view name = property;
  // The values are fixed, so this getter needs no user data.
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

void StatusNotifierIcon::emit(const char* signal, GVariant* parameters) {
  // A signal that cannot be sent leaves readers with the state of their last read; the next
  // change tells them again.
  g_dbus_connection_emit_signal(connection_.get(), nullptr, kMenuPath, kMenuInterface, signal,
                                parameters, nullptr);
}

void StatusNotifierIcon::item_changed(const MenuItem& item) {
  const auto& nodes = record_->nodes;
  // Node 0 is skipped. Items are matched by address, so an item that appears in several nodes
  // marks each of them. Repeated changes to one node in the same turn collapse into one entry.
  for (std::size_t node = 1; node < nodes.size(); ++node) {
    if (item_of(*nodes[node].entry) == &item) changed_nodes_.insert(node);
  }
  // One signal carries every change of a turn of the main loop: choosing an option sets the
  // marks of its whole group.
  if (changed_nodes_.empty() || changes_due_) return;
  // changes_due_ stays set until send_changes runs, so later changes in the same turn join this
  // send instead of adding a second idle source.
  changes_due_ = attach_source(GSourceRef(g_idle_source_new()), &on_changes_due,
                               std::weak_ptr<StatusNotifierIcon>(weak_from_this()));
}

gboolean StatusNotifierIcon::on_changes_due(gpointer data) {
  if (auto icon = weak_target<StatusNotifierIcon>(data)) icon->send_changes();
  // The source runs once; the next change schedules a new one.
  return G_SOURCE_REMOVE;
}

void StatusNotifierIcon::send_changes() {
  const auto& nodes = record_->nodes;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  GVariantBuilder removed;
  g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
  // Each changed node sends all its current properties plus the names it lacks. An item whose hint
  // was removed is sent without "shortcut", and "shortcut" is listed as removed, so readers drop
  // the old one. Nodes with nothing absent still get an empty removed list.
  for (std::size_t node : changed_nodes_) {
    const auto id = static_cast<std::int32_t>(node);
    g_variant_builder_add(&updated, "(i@a{sv})", id, properties_value(nodes[node], {}));
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (const auto& name : absent_properties(nodes[node]))
      g_variant_builder_add(&names, "s", name.c_str());
    g_variant_builder_add(&removed, "(i@as)", id, g_variant_builder_end(&names));
  }
  // Both are reset before the signal is sent, so a change made after this point schedules a fresh
  // send.
  changed_nodes_.clear();
  changes_due_.reset();
  // Texts and marks are properties: the layout itself never changes once built, so panels are
  // not sent LayoutUpdated, which would make each of them read the whole menu again.
  emit("ItemsPropertiesUpdated",
       g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                     g_variant_builder_end(&removed)));
}

}  // namespace orvelle::platform::sni
