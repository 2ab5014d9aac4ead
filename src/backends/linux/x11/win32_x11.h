// The windowing layer on X11 with an EWMH window manager, over a connection of its own.
//
// The model: the top-level windows are what the screen shows, topmost first, in the server's own
// stacking order, each with the class part of its WM_CLASS: the window manager's clients (as its
// _NET_CLIENT_LIST_STACKING names them; a frame stands for the client in it), the windows a window
// manager draws itself on the screen (a toolbar, a taskbar, a bar; told from other programs'
// menus by the client that made them), and our own windows outside its hands; the listed clients
// that are not on the screen come where the list puts them. Where no window manager keeps that
// list (none runs, it ended or crashed and left a stale list behind, or the list is missing),
// they are the root's shown children, or the clients in their frames, menus and other
// override-redirect windows left out. Visible means the client asks to be shown (WM_STATE normal
// or iconic; without a window manager, mapped); iconic is _NET_WM_STATE_HIDDEN; cloaked is being
// on another workspace than the current one (a window on every workspace, as panels are, is on
// this one); the click-through style (WS_EX_TRANSPARENT) is an empty input shape, given to the
// frame a window manager put the window in too, the tool-window style the taskbar and pager skip
// states, the no-activate style an input hint of False. A window's rectangle is what it takes up
// on the screen: the frame the window manager put it in, as large as that really is (a shaded
// window's frame is its title bar), or, for a window nothing framed, its own rectangle and border
// grown by the _NET_FRAME_EXTENTS of a running window manager. Monitors come from XRandR, the
// primary first, chosen as backends/linux/x11/monitors.h says.
//
// The desktop shell is modelled below every client: a "Progman" that hosts the icon view
// "SHELLDLL_DefView", followed by a "WorkerW". Parenting a window to that WorkerW makes it a
// desktop-type window (below, sticky, skipping taskbar and pager) at the bottom of the stack,
// marked as the WorkerW's child, that takes no input (an empty input shape: behind the icon view
// every click and pointer move goes to the desktop); parenting it to no window makes it a
// top-level window again that takes input.
// HWND_BOTTOM makes a window a desktop-type window of ours kept at the bottom
// (_NET_WM_STATE_BELOW): window managers keep desktop windows under panels and ordinary windows
// whatever has focus, where an undecorated window as large as the monitor would be taken for a
// full-screen one and raised above the panels. Under a window manager that has no desktop
// windows (i3), our windows on the desktop are kept out of its hands instead (override-redirect,
// chosen while they are hidden): it never tiles, frames, raises or focuses them, and the layer
// keeps them at the bottom of the root's stack itself. Another program's desktop window (a file
// manager drawing the icons) hosts the icon view instead of "Progman" while it is small or no
// wallpaper lies on the desktop; one that encloses a window of ours on the desktop would hide
// it, so our window goes right above it (said once on standard error per such window, once it
// is there) and it is listed under the modelled WorkerW, where the covered-by-windows test never
// counts it. A window manager that does not carry that out within its leeway (marco; xfwm4
// ignores stacking requests for desktop windows) loses our window: withdrawn, it is shown again
// outside its hands and stacked directly, and asks a compositing manager to keep compositing it
// (one taken for a full-screen game would be shown uncomposited, over every window). A desktop
// window that still stays above ours is listed where it is, and counts (said once). What the
// mapping of our window undoes (a toolkit raises a window it shows) is put back as the layer
// hears of the mapping; what a window manager or another program raising its desktop window
// undoes, the next call of the layer puts back. The window manager reads a window's type
// when the window is mapped: a window made desktop-type while shown takes it fully at its next
// showing.
//
// Threads: as platform/win32.h says; the calls are serialised on the connection.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "backends/linux/x11/x_connection.h"
#include "platform/win32.h"

namespace orvelle::platform::x11 {

// What the layer keeps in mind between its calls; used only inside a Use of the connection.
struct DesktopMemory {
  std::set<XId> kept_below;  // the windows HWND_BOTTOM keeps at the bottom
  std::set<XId> on_desktop;  // our windows on the desktop (kept below, or the WorkerW's children),
                             // known before any window manager lists them
  std::set<XId> announced;   // other programs' desktop windows the wallpaper went above
  // Our windows under another program's desktop window that encloses them, being put back.
  struct Restack {
    XId over = 0;                                 // that desktop window
    std::chrono::steady_clock::time_point asked;  // since when the window manager was asked
    bool released = false;                        // taken out of the window manager's hands
    bool given_up = false;                        // cannot be put back: counts as hidden
  };
  std::map<XId, Restack> restacking;
  std::set<XId> released;     // our windows a window manager did not keep in their place
  std::set<XId> stays_above;  // other programs' desktop windows said to stay above ours
};

class X11Desktop final : public Win32 {
  struct Key {
    explicit Key() = default;
  };

 public:
  // On the display named by $DISPLAY.
  static Result<std::unique_ptr<X11Desktop>> open();
  X11Desktop(Key, std::unique_ptr<XConnection> connection);

 protected:
  std::optional<WindowHandle> handle_for_native(NativeWindow native) override;
  Result<std::vector<WindowHandle>> top_level_windows() override;
  Result<std::vector<WindowHandle>> child_windows(WindowHandle parent) override;
  Result<std::string> class_name(WindowHandle window) override;
  Result<WindowHandle> parent_of(WindowHandle window) override;
  Result<std::intptr_t> deliver_message(WindowHandle window, std::uint32_t message,
                                        std::uintptr_t wparam, std::intptr_t lparam,
                                        std::chrono::milliseconds timeout) override;
  Result<> reparent(WindowHandle child, WindowHandle new_parent) override;
  Result<std::uint32_t> ex_style(WindowHandle window) override;
  Result<> set_ex_style(WindowHandle window, std::uint32_t style) override;
  Result<> place(WindowHandle window, const Placement& placement) override;
  Result<> set_shown(WindowHandle window, bool shown) override;
  Result<Rect> window_rect(WindowHandle window) override;
  Result<Point> client_origin(WindowHandle window) override;
  Result<bool> visible(WindowHandle window) override;
  Result<bool> iconic(WindowHandle window) override;
  Result<std::vector<MonitorEntry>> monitors() override;
  Result<std::uint32_t> cloaked(WindowHandle window) override;
  Result<Rect> frame_bounds(WindowHandle window) override;

 private:
  // As our windows' events come: puts back what mapping a window undid.
  void settle(XConnection::Use& use, const _XEvent& event);

  DesktopMemory memory_;
  // After what its event thread uses, so that the thread has stopped before that goes.
  std::unique_ptr<XConnection> connection_;
};

}  // namespace orvelle::platform::x11
