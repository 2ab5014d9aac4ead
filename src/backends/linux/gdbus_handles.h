// Owners for what GDBus hands out by number: exported objects, signal subscriptions and name
// watches are given back when their owner goes.
#pragma once

#include <gio/gio.h>

#include <string>
#include <utility>

#include "backends/linux/glib_handles.h"

namespace orvelle::platform {

using GVariantRef = Handle<GVariant, g_variant_unref>;

// A value for a GVariantRef: takes the floating reference of a new value (or a reference more
// to one that is not floating).
inline GVariantRef sink(GVariant* value) {
  return GVariantRef(g_variant_ref_sink(value));
}

// A number that `Release` gives back, on a connection or (with a null connection) on its own.
// The connection must outlive the owner.
template <auto Release>
class GDBusId {
 public:
  GDBusId() = default;
  GDBusId(GDBusConnection* connection, guint id) : connection_(connection), id_(id) {}
  GDBusId(const GDBusId&) = delete;
  GDBusId& operator=(const GDBusId&) = delete;
  GDBusId(GDBusId&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  GDBusId& operator=(GDBusId&& other) noexcept {
    if (this != &other) {
      reset();
      connection_ = std::exchange(other.connection_, nullptr);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~GDBusId() { reset(); }

  guint get() const { return id_; }
  void reset() {
    if (id_ != 0) Release(connection_, id_);
    connection_ = nullptr;
    id_ = 0;
  }

 private:
  GDBusConnection* connection_ = nullptr;
  guint id_ = 0;
};

namespace gdbus_release {
inline void object(GDBusConnection* connection, guint id) {
  g_dbus_connection_unregister_object(connection, id);
}
inline void subscription(GDBusConnection* connection, guint id) {
  g_dbus_connection_signal_unsubscribe(connection, id);
}
inline void name_watch(GDBusConnection*, guint id) {
  g_bus_unwatch_name(id);
}
}  // namespace gdbus_release

using ExportedObject = GDBusId<gdbus_release::object>;
using SignalSubscription = GDBusId<gdbus_release::subscription>;
using NameWatch = GDBusId<gdbus_release::name_watch>;

}  // namespace orvelle::platform
