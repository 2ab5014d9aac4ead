// X errors arrive asynchronously, long after the request that caused them, and GDK's own handler
// ends the process on every error it did not trap. Here no X error ends the process:
// - an error about a resource of this process's own connection that no longer exists (a window
//   that another client destroyed, and the drawables and pictures that went with it) is
//   expected while a window is re-created, and dropped;
// - any other error is written on standard error, once per kind (error code and request).
// GDK puts its own handler in place while it traps errors, so the errors it asks about still
// reach it.
#pragma once

struct _XDisplay;

namespace orvelle::platform::gtk {

// Once per process, with GDK's display once GDK has opened it.
void survive_x_errors(_XDisplay* gdk_display);

}  // namespace orvelle::platform::gtk
