#include "backends/linux/gtk/x11_errors.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "util/diagnostic.h"

// Last: Xlibint.h (the display's resource range) defines min and max as macros.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xproto.h>

namespace orvelle::platform::gtk {

namespace {

// The RENDER extension's error for a picture that does not exist: its first error code plus 1.
constexpr int kBadPictureOffset = 1;
// GLX's errors for a drawable and a GLX window that do not exist: its first error code plus 2
// and plus 12. The server frees a GLX window with the window it was made for, so one destroyed
// after its window (gone first, or destroyed by another client) is found gone. GDK does so as
// the program starts: WebKit's web context tries GL on a window of its own, and GDK destroys that
// window before its GLX windows, in an error trap of GDK's that this handler, in GDK's handler's
// place, cannot see.
constexpr int kGlxBadDrawableOffset = 2;
constexpr int kGlxBadWindowOffset = 12;

struct Handled {
  // GDK's display and the codes of RENDER's BadPicture and GLX's BadDrawable and BadWindow (0:
  // no such extension), set once before the handler is put in place. An error handler may make
  // no request, so it is asked then.
  Display* gdk_display = nullptr;
  int bad_picture = 0;
  int glx_bad_drawable = 0;
  int glx_bad_window = 0;
  std::mutex mutex;
  // Error code, request and minor request of every kind written so far.
  std::set<std::tuple<int, int, int>> reported;
};

Handled& handled() {
  static Handled state;
  return state;
}

// Whether `id` was made by this connection: X hands every client ids of its own range.
bool made_here(Display* display, XID id) {
  return id != 0 && (id & ~display->resource_mask) == display->resource_base;
}

bool says_resource_is_gone(Display* display, int code) {
  if (code == BadWindow || code == BadDrawable || code == BadPixmap) return true;
  const Handled& state = handled();
  if (display != state.gdk_display) return false;
  return (state.bad_picture != 0 && code == state.bad_picture) ||
         (state.glx_bad_window != 0 &&
          (code == state.glx_bad_window || code == state.glx_bad_drawable));
}

// A message sent to another client's window that the client destroyed meanwhile: GTK's tray
// icon sends its dock request to the tray's window as the tray (re)starts, and a tray that
// restarts or follows a monitor change destroys that window again at any time. GTK expects the
// error, but its trap is gone by the time the error comes back to this handler.
bool recipient_is_gone(const XErrorEvent& error) {
  return error.error_code == BadWindow && error.request_code == X_SendEvent;
}

int on_x_error(Display* display, XErrorEvent* error) {
  if (says_resource_is_gone(display, error->error_code) && made_here(display, error->resourceid)) {
    return 0;
  }
  if (recipient_is_gone(*error)) return 0;
  auto& state = handled();
  {
    std::lock_guard lock(state.mutex);
    if (!state.reported.emplace(error->error_code, error->request_code, error->minor_code).second) {
      return 0;
    }
  }
  char text[128] = "";
  XGetErrorText(display, error->error_code, text, sizeof(text));
  char where[96];
  std::snprintf(where, sizeof(where), " (request %d.%d, resource 0x%lx)", error->request_code,
                error->minor_code, error->resourceid);
  write_diagnostic(std::string("[wallpaper] X error: ") + text + where);
  return 0;
}

}  // namespace

void survive_x_errors(Display* gdk_display) {
  static std::once_flag installed;
  std::call_once(installed, [gdk_display] {
    Handled& state = handled();
    state.gdk_display = gdk_display;
    int opcode = 0;
    int first_event = 0;
    int first_error = 0;
    if (XQueryExtension(gdk_display, "RENDER", &opcode, &first_event, &first_error) != False) {
      state.bad_picture = first_error + kBadPictureOffset;
    }
    if (XQueryExtension(gdk_display, "GLX", &opcode, &first_event, &first_error) != False) {
      state.glx_bad_drawable = first_error + kGlxBadDrawableOffset;
      state.glx_bad_window = first_error + kGlxBadWindowOffset;
    }
    XSetErrorHandler(on_x_error);
  });
}

}  // namespace orvelle::platform::gtk
