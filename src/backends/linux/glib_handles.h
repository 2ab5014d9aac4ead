// Owners for the C handles of GLib, and the glue that lets a C callback own a C++ value. Shared
// by every backend that runs on a GLib main context.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

#include "util/c_handle.h"

namespace orvelle::platform {

template <class T>
using GObjectRef = RefPtr<T, g_object_ref, g_object_unref>;

// A new reference, as constructors return it.
template <class T>
GObjectRef<T> adopt(T* object) {
  return GObjectRef<T>(object);
}
// Another reference to an object someone else holds.
template <class T>
GObjectRef<T> retain(T* object) {
  return GObjectRef<T>::retain(object);
}

using GCharPtr = Handle<char, g_free>;
using GErrorPtr = Handle<GError, g_error_free>;
using GBytesRef = RefPtr<GBytes, g_bytes_ref, g_bytes_unref>;
using GUriRef = RefPtr<GUri, g_uri_ref, g_uri_unref>;
using GSourceRef = RefPtr<GSource, g_source_ref, g_source_unref>;
using GMainContextRef = RefPtr<GMainContext, g_main_context_ref, g_main_context_unref>;
using GKeyFileRef = RefPtr<GKeyFile, g_key_file_ref, g_key_file_unref>;

// The message of an error a GLib call gave back, which it frees.
inline std::string take_message(GError* error) {
  GErrorPtr owned(error);
  return owned ? owned->message : "unknown error";
}

// Removes a source from its main context (fine when it has already removed itself) and drops
// the owner's reference.
inline void destroy_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}
using AttachedSource = Handle<GSource, destroy_source>;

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

// Attaches `source` to the default main context with `callback`, which owns `data`; the source
// goes when the returned owner does.
template <class T>
AttachedSource attach_source(GSourceRef source, GSourceFunc callback, T data) {
  g_source_set_callback(source.get(), callback, give_user_data(std::move(data)),
                        destroy_user_data<T>);
  g_source_attach(source.get(), g_main_context_default());
  return AttachedSource(source.release());
}

}  // namespace orvelle::platform
