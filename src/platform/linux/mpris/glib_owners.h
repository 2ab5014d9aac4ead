// Owners of the GLib and GIO handles the MPRIS backend keeps.
#pragma once

#include <gio/gio.h>

#include <string>

#include "platform/linux/c_owner.h"

namespace orvelle::platform::mpris {

using linux_backend::COwner;

using VariantRef = COwner<GVariant, g_variant_unref>;
using CharsOwner = COwner<gchar, g_free>;
using ContextRef = COwner<GMainContext, g_main_context_unref>;
template <class T>
using ObjectRef = COwner<T, g_object_unref>;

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
