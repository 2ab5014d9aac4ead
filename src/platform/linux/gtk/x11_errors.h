// Surviving a window that another X client destroys. When the window our toplevel is parented
// to goes away, X destroys ours with it; until GDK has read the DestroyNotify, requests that GDK
// and WebKit make for it fail with BadWindow or BadDrawable, and GDK's X error handler ends the
// process on any error it did not trap. Those errors, for our own toplevels only, are dropped;
// every other error still goes to GDK's handler.
#pragma once

namespace orvelle::platform::gtk {

// Once per process, after GDK has opened its display.
void tolerate_foreign_window_destruction();

// `xid` is the X window of one of our toplevels.
void own_x_window(unsigned long xid);

}  // namespace orvelle::platform::gtk
