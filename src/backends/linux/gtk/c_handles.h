// Owners for the C handles of GTK and WebKit; those of GLib come from glib_handles.h.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "backends/linux/glib_handles.h"

namespace orvelle::platform::gtk {

// A toplevel widget: GTK keeps toplevels until they are destroyed.
using WidgetHandle = Handle<GtkWidget, gtk_widget_destroy>;
using MemoryPressureSettingsHandle =
    Handle<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;
using UserScriptRef = RefPtr<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>;
using ScriptReplyRef = RefPtr<WebKitScriptMessageReply, webkit_script_message_reply_ref,
                              webkit_script_message_reply_unref>;

}  // namespace orvelle::platform::gtk
