/*
 * Keeps the set of our toplevel X window ids, plus an X error handler that ignores BadWindow and
 * BadDrawable for those ids and passes every other error to the handler GDK had installed.
 */
#include "platform/linux/gtk/x11_errors.h"

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace orvelle::platform::gtk {

namespace {

struct OwnWindows {
  std::mutex mutex;
  // X window ids are not handed out twice by one connection, so ids stay here for good.
  std::unordered_set<unsigned long> ids;
};

OwnWindows& own_windows() {
  static OwnWindows windows;
  return windows;
}

std::atomic<XErrorHandler>& gdk_handler() {
  static std::atomic<XErrorHandler> handler{nullptr};
  return handler;
}

int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) {
    auto& windows = own_windows();
    std::lock_guard lock(windows.mutex);
    // Returning 0 without chaining ignores the error.
    if (windows.ids.contains(error->resourceid)) return 0;
  }
  if (XErrorHandler previous = gdk_handler().load()) return previous(display, error);
  return 0;
}

}  // namespace

void tolerate_foreign_window_destruction() {
  static std::once_flag installed;
  // XSetErrorHandler returns the handler it replaces; that handler is saved so on_x_error can
  // forward to it.
  std::call_once(installed, [] { gdk_handler().store(XSetErrorHandler(on_x_error)); });
}

void own_x_window(unsigned long xid) {
  auto& windows = own_windows();
  std::lock_guard lock(windows.mutex);
  windows.ids.insert(xid);
}

}  // namespace orvelle::platform::gtk
