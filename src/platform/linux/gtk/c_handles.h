// Owners for the C handles of GLib, GTK and WebKit, and the glue that lets a C callback own a
// C++ value: every handle the backend keeps has exactly one of these.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace orvelle::platform::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// A strong reference to a GObject (the new reference a constructor or a *_ref call returned).
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

template <class T>
GObjectRef<T> adopt(T* object) {
  return GObjectRef<T>(object);
}
template <class T>
GObjectRef<T> retain(T* object) {
  return GObjectRef<T>(static_cast<T*>(g_object_ref(object)));
}

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Hands a C++ value to C code as user data; `destroy_user_data<T>` is the matching
// GDestroyNotify that ends its life.
template <class T>
gpointer give_user_data(T value) {
  return std::make_unique<T>(std::move(value)).release();
}
template <class T>
void destroy_user_data(gpointer data) {
  std::unique_ptr<T> owned(static_cast<T*>(data));
}
template <class T>
void destroy_closure_data(gpointer data, GClosure*) {
  destroy_user_data<T>(data);
}

// Connects a signal whose handler gets a weak reference to `target` as user data; the
// reference is released with the handler.
template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback handler,
                    std::weak_ptr<T> target) {
  return g_signal_connect_data(instance, signal, handler,
                               give_user_data(std::weak_ptr<T>(std::move(target))),
                               destroy_closure_data<std::weak_ptr<T>>, GConnectFlags{});
}

// The target of a handler connected with connect_weak; null once it is gone.
template <class T>
std::shared_ptr<T> weak_target(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// A source attached to the default main context, destroyed when the owner goes (also fine when
// it has already removed itself).
class AttachedSource {
 public:
  AttachedSource() = default;
  // Takes over the caller's reference to an attached source.
  explicit AttachedSource(GSource* source) : source_(source) {}
  AttachedSource(AttachedSource&& other) noexcept
      : source_(std::exchange(other.source_, nullptr)) {}
  AttachedSource& operator=(AttachedSource&& other) noexcept {
    if (this != &other) {
      reset();
      source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
  }
  ~AttachedSource() { reset(); }
  void reset() {
    if (GSource* source = std::exchange(source_, nullptr)) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }

 private:
  GSource* source_ = nullptr;
};

// Attaches `source` to the default main context with `callback`, which owns `data`.
template <class T>
AttachedSource attach_source(GSource* source, GSourceFunc callback, T data) {
  g_source_set_callback(source, callback, give_user_data(std::move(data)), destroy_user_data<T>);
  g_source_attach(source, g_main_context_default());
  return AttachedSource(source);
}

}  // namespace orvelle::platform::gtk
