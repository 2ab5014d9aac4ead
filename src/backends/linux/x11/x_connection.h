// A connection of our own to the X server, for the windowing layer: the display, the atoms of
// the window manager hints it reads and writes, and the X errors that its requests cause.
//
// Threads: any thread, one at a time. Every use of the display goes through a Use, which holds
// the connection's lock; Xlib is therefore never entered on it by two threads at once and needs
// no XInitThreads. Once an event handler is set, a thread of the connection's own waits for
// events and takes a Use as they come, so that they are acted on at once. X errors on this
// display never reach the process-wide Xlib error handler (which GDK owns): they are collected
// by the Use that caused them and become failures.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"

struct _XDisplay;
union _XEvent;

namespace orvelle::platform::x11 {

using XId = unsigned long;  // a window or an atom, as Xlib passes them

// The atoms the layer uses, by name.
enum class AtomName : std::size_t {
  wm_state,
  wm_transient_for,
  net_client_list_stacking,
  net_supporting_wm_check,
  net_supported,
  net_restack_window,
  net_current_desktop,
  net_wm_desktop,
  net_frame_extents,
  net_wm_state,
  net_wm_state_hidden,
  net_wm_state_below,
  net_wm_state_sticky,
  net_wm_state_skip_taskbar,
  net_wm_state_skip_pager,
  net_wm_window_type,
  net_wm_window_type_desktop,
  net_wm_bypass_compositor,
  desktop_child,   // our own mark of a window parented to the modelled "WorkerW"
  desktop_window,  // our own mark of a top-level window kept at the bottom, on the desktop
  count,
};

class XConnection {
  struct Key {
    explicit Key() = default;
  };

 public:
  // The display named by $DISPLAY.
  static Result<std::unique_ptr<XConnection>> open();
  XConnection(Key, _XDisplay* display);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  XId root() const { return root_; }
  XId atom(AtomName name) const { return atoms_[static_cast<std::size_t>(name)]; }
  bool has_shape() const { return has_shape_; }
  // Whether two resources (windows) were made by the same client: an id's high bits name the
  // client that made it.
  bool same_maker(XId one, XId other) const {
    return (one & client_bits_) == (other & client_bits_);
  }

  // One operation on the connection.
  class Use {
   public:
    explicit Use(XConnection& connection);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    _XDisplay* display() const { return connection_.display_; }
    const XConnection& connection() const { return connection_; }
    // A round trip: every request made so far has been carried out. Fails with the first X
    // error caught since the last check.
    Result<> sync();
    // The first X error caught since the last check, without a round trip: enough after a call
    // that waits for its reply.
    Result<> errors();

    // Called from the display's error hook, on this thread.
    void caught(std::string description);

   private:
    XConnection& connection_;
    std::lock_guard<std::mutex> lock_;
    Use* outer_;
    std::string error_;
  };

  // Called with each event the connection receives (only for windows the handler asked to hear
  // of), within a Use: as the event comes, or at the start or end of the Use that reads it.
  // Errors of its requests are dropped. Set once, before the connection is shared.
  void on_event(std::function<void(Use& use, const _XEvent& event)> handler);

 private:
  _XDisplay* display_;
  std::mutex mutex_;
  std::function<void(Use&, const _XEvent&)> handler_;
  XId root_ = 0;
  bool has_shape_ = false;
  XId client_bits_ = 0;
  std::array<XId, static_cast<std::size_t>(AtomName::count)> atoms_{};
  // Wakes the event thread to stop; the thread itself, stopped and joined before the display
  // closes.
  int wake_ = -1;
  std::jthread events_;

  void handle_queued(Use& use, int mode);
  void wait_for_events(const std::stop_token& stop);
};

// A property of 32-bit items (CARDINAL, ATOM, WINDOW, WM_STATE), each the item's 32 bits: empty
// when the window does not have it, or has it in another format; fails when the window is gone.
Result<std::vector<XId>> read_u32_property(XConnection::Use& use, XId window, AtomName property);
// The same, none when the window does not have the property (an empty one is there, but empty).
Result<std::optional<std::vector<XId>>> read_u32_property_if_set(XConnection::Use& use, XId window,
                                                                 AtomName property);
// The class part of WM_CLASS; empty when the window has none.
Result<std::string> read_class(XConnection::Use& use, XId window);

}  // namespace orvelle::platform::x11
