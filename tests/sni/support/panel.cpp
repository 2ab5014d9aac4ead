/*
 * Implements the test panel. The constructor opens a private session-bus connection and captures
 * the thread's default main context. Blocking calls spin that context until their async reply
 * arrives, while sends return at once and only count their answers in answered_. Signal
 * subscriptions append to heard_, and GetLayout replies become MenuLayout trees whose property
 * values are kept as GVariant text and read back by the accessors. Waits are bounded by kPatience,
 * through the call timeout or a timer source on the same context.
 */
#include "panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

namespace orvelle::testing {

namespace {

using platform::GVariantRef;

// How long a wait may take before the test gives up; every wait ends as soon as it can.
constexpr auto kPatience = std::chrono::seconds(30);

// Each node is (id, properties, children). The '@' formats return new references, which the
// GVariantRefs release on return. Property values are printed untyped, so a string reads "'Play'"
// and a boolean "true". Each child variant is converted by recursion, so the tree is as deep as
// the reply.
MenuLayout layout_of(GVariant* node) {
  MenuLayout layout;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &layout.id, &properties, &children);
  GVariantRef owned_properties(properties);
  GVariantRef owned_children(children);
  GVariantIter iter;
  g_variant_iter_init(&iter, properties);
  const char* name = nullptr;
  GVariant* value = nullptr;
  // The name is borrowed from the dictionary and stays valid while properties lives; the value is
  // a new reference, hence owned.
  while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
    GVariantRef owned(value);
    layout.properties[name] = text_of(value, false);
  }
  g_variant_iter_init(&iter, children);
  while (g_variant_iter_next(&iter, "v", &value)) {
    GVariantRef owned(value);
    layout.children.push_back(layout_of(value));
  }
  return layout;
}

}  // namespace

std::string text_of(GVariant* value, bool typed) {
  // g_variant_print allocates the text; it is copied into the returned string before GCharPtr
  // frees it.
  platform::GCharPtr text(g_variant_print(value, typed));
  return text.get();
}

// Depth-first: this entry is checked before its children, and earlier children before later ones,
// so the first match in that order wins.
const MenuLayout* MenuLayout::find_label(std::string_view wanted) const {
  if (label() == wanted) return this;
  for (const auto& child : children) {
    if (auto found = child.find_label(wanted)) return found;
  }
  return nullptr;
}

namespace {
// A missing property reads as "", so the accessors fall back to their defaults: no label, enabled,
// not a separator, not checked.
std::string property_text(const MenuLayout& entry, const std::string& name) {
  auto found = entry.properties.find(name);
  return found == entry.properties.end() ? std::string() : found->second;
}
// 'text' without its quotes.
std::string unquoted(const std::string& text) {
  // Only the leading quote is tested, and both end characters are dropped: "'Play'" gives "Play",
  // while "true" and a lone "'" stay as they are.
  return text.size() >= 2 && text.front() == '\'' ? text.substr(1, text.size() - 2) : text;
}
}  // namespace

std::string MenuLayout::label() const {
  return unquoted(property_text(*this, "label"));
}
bool MenuLayout::enabled() const {
  return property_text(*this, "enabled") != "false";
}
bool MenuLayout::separator() const {
  return unquoted(property_text(*this, "type")) == "separator";
}
std::optional<bool> MenuLayout::checked() const {
  if (unquoted(property_text(*this, "toggle-type")) != "checkmark") return std::nullopt;
  // toggle-state is compared as printed text: only "1" counts as checked, and any other value or a
  // missing one counts as unchecked.
  return property_text(*this, "toggle-state") == "1";
}

// Same search order as find_label, matching on the id instead.
const MenuLayout* MenuLayout::find(std::int32_t wanted) const {
  if (id == wanted) return this;
  for (const auto& child : children) {
    if (auto found = child.find(wanted)) return found;
  }
  return nullptr;
}

// call and wait_until spin this captured context, whichever was the thread default when the panel
// was made.
Panel::Panel() : context_(g_main_context_ref_thread_default()) {
  GError* error = nullptr;
  platform::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (address) {
    // This is a fresh connection rather than a shared one. The message-bus flag makes it register
    // and get a unique name of its own.
    connection_ = platform::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
  }
  // error may come from either step. Failure is non-fatal, and connection_ stays empty.
  if (!connection_) ADD_FAILURE() << "no session bus: " << platform::take_message(error);
}

Panel::~Panel() {
  // Subscriptions are dropped while the connection is still open and before the panel that their
  // callback points to goes away.
  subscriptions_.clear();
  if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

Result<GVariantRef> Panel::call(const std::string& bus_name, const char* path,
                                const char* interface, const char* method, GVariant* parameters) {
  // Answer lives on this stack frame. The loop below returns only after the callback has written
  // it, so the pointer never dangles.
  struct Answer {
    std::optional<Result<GVariantRef>> result;
  } answer;
  g_dbus_connection_call(
      connection_.get(), bus_name.c_str(), path, interface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(std::chrono::milliseconds(kPatience).count()),
      nullptr,
      [](GObject* connection, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
        auto& answer = *static_cast<Answer*>(data);
        if (reply) {
          answer.result = GVariantRef(reply);
        } else {
          answer.result = fail(platform::take_message(error));
        }
      },
      &answer);
  // The call's own timeout ends the wait at the latest.
  while (!answer.result)
    g_main_context_iteration(context_.get(), true);
  return std::move(*answer.result);
}

void Panel::send(const std::string& bus_name, const char* path, const char* interface,
                 const char* method, GVariant* parameters) {
  g_dbus_connection_call(
      connection_.get(), bus_name.c_str(), path, interface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
      [](GObject* connection, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariantRef reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error));
        if (!reply) ADD_FAILURE() << platform::take_message(error);
        ++*static_cast<std::size_t*>(data);
      },
      &answered_);
}

Result<GVariantRef> Panel::property(const std::string& bus_name, const char* path,
                                    const char* interface, const char* name) {
  auto reply = call(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, name));
  // A failed Get passes its error on unchanged.
  if (!reply) return reply;
  GVariant* value = nullptr;
  // "(v)" yields a new reference to the inner value, which the result owns.
  g_variant_get(reply->get(), "(v)", &value);
  return GVariantRef(value);
}

Result<MenuLayout> Panel::menu(const std::string& bus_name, std::int32_t parent, std::int32_t depth,
                               std::vector<std::string> wanted) {
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (const auto& name : wanted)
    g_variant_builder_add(&names, "s", name.c_str());
  auto reply = call(bus_name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii@as)", parent, depth, g_variant_builder_end(&names)));
  if (!reply) return std::unexpected(reply.error());
  // The reply is (revision, layout); child 1 is the layout node, returned as a new reference.
  GVariantRef layout(g_variant_get_child_value(reply->get(), 1));
  return layout_of(layout.get());
}

void Panel::listen(const char* interface) {
  // A null sender, path and member match every signal of `interface` from anyone. Parameters are
  // recorded in typed text.
  const guint id = g_dbus_connection_signal_subscribe(
      connection_.get(), nullptr, interface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
         GVariant* parameters, gpointer data) {
        static_cast<Panel*>(data)->heard_.push_back({signal, text_of(parameters)});
      },
      this, nullptr);
  subscriptions_.emplace_back(connection_.get(), id);
  // The bus takes the subscription's match rule before anything sent after it: once it has
  // answered a call, every later signal reaches this panel.
  auto answered = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetId", nullptr);
  if (!answered) ADD_FAILURE() << answered.error().message;
}

bool Panel::wait_until(const std::function<bool()>& done) {
  bool out_of_patience = false;
  // Attaching the timer to the same context makes the blocking iteration wake when patience runs
  // out, even if nothing else happens.
  platform::AttachedSource timer(
      g_timeout_source_new_seconds(static_cast<guint>(std::chrono::seconds(kPatience).count())));
  g_source_set_callback(
      timer.get(),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &out_of_patience, nullptr);
  g_source_attach(timer.get(), context_.get());
  while (!done() && !out_of_patience)
    g_main_context_iteration(context_.get(), true);
  // done() is checked again, so a condition that became true in the last iteration still counts.
  return done();
}

bool Panel::wait_for_answers(std::size_t count) {
  while (answered_ < count) {
    const std::size_t so_far = answered_;
    // Each pass waits for at least one more answer with fresh patience. For example, answered_ 3
    // and count 5 gives a wait for more than 3, then more than 4.
    if (!wait_until([&] { return answered_ > so_far; })) return false;
  }
  return true;
}

WatcherStandIn::WatcherStandIn()
    : process_({ORVELLE_TEST_PYTHON, ORVELLE_TEST_SUPPORT_SCRIPTS "/status_notifier_watcher.py"}) {
  // Blocks until the script's first line, which must read "ready" within kPatience. A mismatch is
  // a non-fatal failure.
  EXPECT_EQ(process_.read_line(kPatience), "ready");
}

}  // namespace orvelle::testing
