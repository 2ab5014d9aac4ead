// The windowing layer on X11 with an EWMH window manager, over a connection of its own.
//
// The model: the top-level windows are the window manager's clients in stacking order
// (_NET_CLIENT_LIST_STACKING, topmost first), each with the class part of its WM_CLASS. Visible
// means the client asks to be shown (WM_STATE normal or iconic; without a window manager,
// mapped); iconic is _NET_WM_STATE_HIDDEN; cloaked is being on another workspace than the current
// one; the click-through style (WS_EX_TRANSPARENT) is an empty input shape, the tool-window style
// the taskbar and pager skip states, the no-activate style an input hint of False; the frame
// bounds are the client's rectangle grown by _NET_FRAME_EXTENTS. Monitors come from XRandR, the
// primary first, chosen as platform/linux/x11/monitors.h says.
//
// The desktop shell is modelled below every client: a "Progman" that hosts the icon view
// "SHELLDLL_DefView", followed by a "WorkerW". A real desktop-type window (a file manager drawing
// the icons) hosts the icon view instead. Parenting a window to that WorkerW makes it a
// desktop-type window (below, sticky, skipping taskbar and pager) under all others, marked as
// the WorkerW's child, that takes no input (an empty input shape: behind the icon view every
// click and pointer move goes to the desktop); parenting it to no window makes it a normal,
// undecorated window that takes input again.
// HWND_BOTTOM lowers a window and keeps it below (_NET_WM_STATE_BELOW). What a window manager (or
// the toolkit that maps the window) undoes when such a window is mapped, the next call of the
// layer puts back: a child of the WorkerW goes back under the icon host, a window kept below gets
// its state again. The window manager reads a window's type when the window is mapped: a change
// of parent takes full effect for a window that is shown at its next showing.
//
// Threads: as platform/win32.h says; the calls are serialised on the connection.
#pragma once

#include <memory>
#include <set>

#include "platform/linux/x11/x_connection.h"
#include "platform/win32.h"

namespace orvelle::platform::x11 {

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
  // At the start of every call: puts back what mapping a window undid.
  void settle(XConnection::Use& use, const _XEvent& event);

  std::unique_ptr<XConnection> connection_;
  std::set<XId> kept_below_;  // used only inside a Use of the connection
};

}  // namespace orvelle::platform::x11
