// A real XEmbed system tray for tests (Debian's trayer), and the X server as a test looks at it
// and clicks on it: windows by WM_CLASS, their place in the window tree and on the screen, and
// xdotool clicks.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace orvelle::testing {

// A connection of the test's own to the display the tests run on.
class XServer {
 public:
  XServer() : display_(XOpenDisplay(nullptr)) {}
  ~XServer() {
    if (display_) XCloseDisplay(display_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  Window selection_owner(const char* selection) const {
    return XGetSelectionOwner(display_, XInternAtom(display_, selection, False));
  }

  // WM_CLASS as "instance.Class"; "" without one.
  std::string wm_class(Window window) const {
    XClassHint hint{};
    if (!XGetClassHint(display_, window, &hint)) return "";
    std::string both = std::string(hint.res_name ? hint.res_name : "") + "." +
                       (hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return both;
  }

  std::vector<Window> children(Window window) const {
    Window root = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (!XQueryTree(display_, window, &root, &parent, &list, &count)) return found;
    found.assign(list, list + count);
    if (list) XFree(list);
    return found;
  }

  Window parent(Window window) const {
    Window root = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &list, &count)) return 0;
    if (list) XFree(list);
    return parent;
  }

  // The child of the root window that holds `window`.
  Window top_level(Window window) const {
    for (Window above = parent(window); above != 0 && above != root(); above = parent(window)) {
      window = above;
    }
    return window;
  }

  // Whether a window above `window` has the WM_CLASS `wm_class` (window managers put frames
  // of their own around top-level windows).
  bool inside(Window window, const std::string& wm_class) const {
    for (Window above = parent(window); above != 0; above = parent(above)) {
      if (this->wm_class(above) == wm_class) return true;
    }
    return false;
  }

  // Every window whose WM_CLASS is `wm_class`, depth first from the root.
  std::vector<Window> find(const std::string& wm_class) const {
    std::vector<Window> found;
    std::vector<Window> pending{root()};
    while (!pending.empty()) {
      const Window window = pending.back();
      pending.pop_back();
      if (this->wm_class(window) == wm_class) found.push_back(window);
      for (Window child : children(window))
        pending.push_back(child);
    }
    return found;
  }

  bool viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) &&
           attributes.map_state == IsViewable;
  }

  // The window's rectangle on the screen: x, y, width, height.
  std::optional<std::vector<int>> on_screen(Window window) const {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
    return std::vector<int>{x, y, attributes.width, attributes.height};
  }

  // The deepest window under a point of the screen.
  Window window_at(int x, int y) const {
    Window window = root();
    for (;;) {
      int local_x = 0;
      int local_y = 0;
      Window child = 0;
      XTranslateCoordinates(display_, root(), window, x, y, &local_x, &local_y, &child);
      if (child == 0) return window;
      window = child;
    }
  }

  // Events of `mask` on `window` wake wait_until from now on.
  void watch(Window window, long mask) { XSelectInput(display_, window, mask); }

  // Runs `done` after each batch of events that reach this connection until it holds; false
  // when the patience ran out first.
  template <class Done>
  bool wait_until(Done done, std::chrono::seconds patience = std::chrono::seconds(30)) {
    XFlush(display_);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (XPending(display_) == 0) {
        pollfd connection{.fd = ConnectionNumber(display_), .events = POLLIN};
        poll(&connection, 1, static_cast<int>(left.count()));
      }
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
      }
    }
    return true;
  }

 private:
  Display* display_;
};

// Debian's trayer, a panel holding an XEmbed system tray, at the bottom right of the screen.
// Made once it owns the system-tray selection.
class Trayer {
 public:
  // Its panel's WM_CLASS.
  static constexpr char kWmClass[] = "panel.trayer";
  static constexpr char kSelection[] = "_NET_SYSTEM_TRAY_S0";

  Trayer()
      : process_({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                  "--height", "32", "--SetDockType", "true", "--transparent", "false"}) {
    // A tray manager announces itself to every client with a MANAGER message on the root.
    x_.watch(x_.root(), StructureNotifyMask);
    ready_ = x_.wait_until([&] { return x_.selection_owner(kSelection) != 0; });
  }

  bool ready() const { return ready_; }
  // Ends it; the tray's icons lose their tray.
  void stop() { process_.stop(); }

 private:
  XServer x_;
  ChildProcess process_;
  bool ready_ = false;
};

// The window with the WM_CLASS `icon_class` once it is shown inside a window with the WM_CLASS
// `tray_class`; 0 when that did not happen within the patience.
inline Window wait_for_docked(XServer& x, const std::string& icon_class,
                              const std::string& tray_class) {
  Window icon = 0;
  // The icon's window is made on the root, then the tray takes it in and maps it.
  x.watch(x.root(), SubstructureNotifyMask);
  const bool docked = x.wait_until([&] {
    if (icon == 0) {
      const auto found = x.find(icon_class);
      if (found.size() != 1) return false;
      icon = found[0];
      x.watch(icon, StructureNotifyMask);
    }
    return x.viewable(icon) && x.inside(icon, tray_class);
  });
  return docked ? icon : 0;
}

// Main thread of a GTK program: where the entry labelled `label` of an open menu is on the
// screen (its middle), and the X window of its menu.
struct MenuEntryPlace {
  int x = 0;
  int y = 0;
  Window menu_window = 0;
};

inline std::string first_label(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (!GTK_IS_CONTAINER(widget)) return "";
  std::string found;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child != nullptr && found.empty(); child = child->next) {
    found = first_label(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

inline std::optional<MenuEntryPlace> menu_entry_on_screen(const std::string& label) {
  std::optional<MenuEntryPlace> place;
  GList* windows = gtk_window_list_toplevels();
  for (GList* each = windows; each != nullptr && !place; each = each->next) {
    GtkWidget* menu = gtk_bin_get_child(GTK_BIN(each->data));
    if (!GTK_IS_MENU(menu) || !gtk_widget_get_mapped(menu)) continue;
    GList* entries = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* entry = entries; entry != nullptr && !place; entry = entry->next) {
      GtkWidget* widget = GTK_WIDGET(entry->data);
      if (first_label(widget) != label) continue;
      GtkAllocation box;
      gtk_widget_get_allocation(widget, &box);
      int x = 0;
      int y = 0;
      gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
      place = MenuEntryPlace{
          .x = x + box.x + box.width / 2,
          .y = y + box.y + box.height / 2,
          .menu_window = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(each->data)))};
    }
    g_list_free(entries);
  }
  g_list_free(windows);
  return place;
}

// A click of the first button with xdotool at a point of the screen.
inline bool click_at(int x, int y) {
  return run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"})
             .exit_code == 0;
}

}  // namespace orvelle::testing
