// Owners of the GLib and GIO handles the MPRIS backend keeps.
#pragma once

#include <gio/gio.h>

#include <string>

#include "util/c_handle.h"

namespace orvelle::platform::mpris {

using VariantRef = Handle<GVariant, g_variant_unref>;
using CharsOwner = Handle<gchar, g_free>;
using ContextRef = Handle<GMainContext, g_main_context_unref>;
template <class T>
using ObjectRef = Handle<T, g_object_unref>;

// Receives a GError from a call and owns it afterwards.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  GError** out() { return &error_; }
  std::string message() const { return error_ ? error_->message : "unknown error"; }
  ~ErrorSlot() {
    if (error_) g_error_free(error_);
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace orvelle::platform::mpris
