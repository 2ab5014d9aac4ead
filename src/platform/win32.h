// Win32-shaped windowing: the window and monitor calls that placing the wallpaper on the desktop
// and the covered-by-windows test make, over opaque handles, with the failures the Windows calls
// can have. Backends: the simulated desktop (backends/sim/win32_sim.h) and X11
// (backends/linux/x11/win32_x11.h); each supplies the protected hooks below, and the public
// calls here do what is common to both (argument checks, flag decoding, the walks over lists).
//
// Threads: every call may be made from any thread; a backend serialises its own calls. The
// windows of this program (met through window_handle) are shown, hidden and asked for their
// visibility through the shell, which answers on the main thread; no backend lock is held then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "util/result.h"

namespace orvelle::platform {

// A window of the desktop; the null handle names none.
enum class WindowHandle : std::uint64_t {};
inline constexpr WindowHandle kNoWindow{0};

// A monitor; the null handle names none.
enum class MonitorHandle : std::uint64_t {};
inline constexpr MonitorHandle kNoMonitor{0};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// Screen (or client) coordinates; right and bottom lie just outside.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const Rect&) const = default;
};

struct MonitorInfo {
  Rect monitor;  // the whole monitor, in screen coordinates
  bool primary = false;
};

// The values of the calls, as the Windows headers number them.
namespace win32 {
inline constexpr int kGwlExStyle = -20;
inline constexpr std::uint32_t kWsExTransparent = 0x20;
inline constexpr std::uint32_t kWsExToolWindow = 0x80;
inline constexpr std::uint32_t kWsExNoActivate = 0x08000000;

inline constexpr std::uint32_t kGaParent = 1;
inline constexpr std::uint32_t kGaRoot = 2;

inline constexpr int kSwHide = 0;
inline constexpr int kSwShowNoActivate = 4;

inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;
inline constexpr std::uint32_t kSwpNoZOrder = 0x0004;
inline constexpr std::uint32_t kSwpNoActivate = 0x0010;

inline constexpr std::uint32_t kMonitorDefaultToNull = 0;
inline constexpr std::uint32_t kMonitorDefaultToPrimary = 1;
inline constexpr std::uint32_t kMonitorDefaultToNearest = 2;

inline constexpr std::uint32_t kSmtoNormal = 0;

// The cloaked value of a window that the shell keeps off screen (another virtual desktop).
inline constexpr std::uint32_t kDwmCloakedShell = 0x2;

// The desktop shell: "Progman" hosts the icon view "SHELLDLL_DefView" (or a window behind which
// it made a "WorkerW" when asked with kSpawnWorker), and the wallpaper goes into that WorkerW.
inline constexpr std::string_view kProgman = "Progman";
inline constexpr std::string_view kIconView = "SHELLDLL_DefView";
inline constexpr std::string_view kWorkerW = "WorkerW";
inline constexpr std::uint32_t kSpawnWorker = 0x052C;
}  // namespace win32

// Where SetWindowPos puts a window in the Z-order: the null handle (the top) or HWND_BOTTOM.
enum class InsertAfter { top, bottom };

class Win32 {
 public:
  virtual ~Win32() = default;

  // While one lives, the layer answers the thread that made it from one reading of the desktop:
  // the top-level windows, their class names and the monitors are read at their first question
  // and kept until a change made through the layer (by any thread), or until the thread's last
  // one ends. What one refresh asks in a moment is then one reading of the window system, not one
  // per question; other threads, which asked for no such moment, read the desktop as it is.
  // Ended on the thread that made it.
  class HeldReading {
   public:
    explicit HeldReading(Win32& layer);
    ~HeldReading();
    HeldReading(const HeldReading&) = delete;
    HeldReading& operator=(const HeldReading&) = delete;

   private:
    Win32& layer_;
  };

  // The handle of the shell's window: its native handle query (answered on the main thread),
  // then that id as a window of this desktop. None when the query fails or the id is not one.
  // From then on this handle is shown, hidden and asked for visibility through `window`.
  std::optional<WindowHandle> window_handle(const std::shared_ptr<Window>& window);

  // FindWindowW(class, null): the first top-level window of that class in Z-order.
  WindowHandle find_window(std::string_view class_name);
  // FindWindowExW: the first child of `parent` (null: the top-level windows) of that class after
  // `child_after` (null: from the top) in Z-order; null when there is none.
  WindowHandle find_window_ex(WindowHandle parent, WindowHandle child_after,
                              std::string_view class_name);
  // EnumWindows: visits the top-level windows from the top of the Z-order down until `visit`
  // returns false. Fails when the windows cannot be listed.
  Result<> enum_windows(const std::function<bool(WindowHandle)>& visit);

  // SendMessageTimeoutW with no result pointer: the window's answer; fails when it does not
  // answer within `timeout` or cannot take the message.
  Result<std::intptr_t> send_message_timeout(WindowHandle window, std::uint32_t message,
                                             std::uintptr_t wparam, std::intptr_t lparam,
                                             std::uint32_t flags,
                                             std::chrono::milliseconds timeout);

  // SetParent: the previous parent (null when it was top-level). A null parent makes the window
  // top-level.
  Result<WindowHandle> set_parent(WindowHandle child, WindowHandle new_parent);
  // GetParent: null for a top-level window, and when the call fails.
  WindowHandle get_parent(WindowHandle window);
  // GetAncestor with kGaParent or kGaRoot (a top-level window is its own root); null on failure.
  WindowHandle get_ancestor(WindowHandle window, std::uint32_t flags);

  // GetWindowLongPtrW / SetWindowLongPtrW for kGwlExStyle, the only index supported. The setter
  // answers the previous value.
  Result<std::intptr_t> get_window_long_ptr(WindowHandle window, int index);
  Result<std::intptr_t> set_window_long_ptr(WindowHandle window, int index, std::intptr_t value);

  // SetWindowPos with the kSwp* flags above. A child window's position is in its parent's client
  // coordinates, a top-level window's on the screen; the size is the outer size.
  Result<> set_window_pos(WindowHandle window, InsertAfter insert_after, std::int32_t x,
                          std::int32_t y, std::int32_t cx, std::int32_t cy, std::uint32_t flags);
  // ShowWindow with kSwHide or kSwShowNoActivate.
  Result<> show_window(WindowHandle window, int command);

  // GetWindowRect: the outer rectangle in screen coordinates.
  Result<Rect> get_window_rect(WindowHandle window);
  // ScreenToClient.
  Result<Point> screen_to_client(WindowHandle window, Point point);
  // IsWindowVisible and IsIconic: false also when the call fails.
  bool is_window_visible(WindowHandle window);
  bool is_iconic(WindowHandle window);

  // MonitorFromPoint with a kMonitorDefaultTo* flag.
  MonitorHandle monitor_from_point(Point point, std::uint32_t flags);
  // The primary monitor, wherever it is. Windows keeps its corner at the origin, so that
  // MonitorFromPoint((0, 0), MONITOR_DEFAULTTOPRIMARY) names it there; other desktops (X with
  // RandR) put it anywhere. Null when there are no monitors.
  MonitorHandle primary_monitor();
  // GetMonitorInfoW.
  Result<MonitorInfo> get_monitor_info(MonitorHandle monitor);

  // DwmGetWindowAttribute with DWMWA_CLOAKED (0: not cloaked) and DWMWA_EXTENDED_FRAME_BOUNDS.
  Result<std::uint32_t> dwm_cloaked(WindowHandle window);
  Result<Rect> dwm_extended_frame_bounds(WindowHandle window);

 protected:
  struct MonitorEntry {
    MonitorHandle handle;
    Rect rect;
    bool primary = false;
  };
  // What SetWindowPos asks for, once its flags are read.
  struct Placement {
    std::optional<Point> position;
    std::optional<Point> size;  // x: width, y: height, never negative
    std::optional<InsertAfter> z_order;
    bool operator==(const Placement&) const = default;
  };

  // The hooks each backend supplies. None is called with the null handle; each fails for a
  // handle that names no window (any more).
  virtual std::optional<WindowHandle> handle_for_native(NativeWindow native) = 0;
  virtual Result<std::vector<WindowHandle>> top_level_windows() = 0;  // top of the Z-order first
  virtual Result<std::vector<WindowHandle>> child_windows(WindowHandle parent) = 0;  // top first
  virtual Result<std::string> class_name(WindowHandle window) = 0;
  virtual Result<WindowHandle> parent_of(WindowHandle window) = 0;  // null: top-level
  virtual Result<std::intptr_t> deliver_message(WindowHandle window, std::uint32_t message,
                                                std::uintptr_t wparam, std::intptr_t lparam,
                                                std::chrono::milliseconds timeout) = 0;
  virtual Result<> reparent(WindowHandle child, WindowHandle new_parent) = 0;
  virtual Result<std::uint32_t> ex_style(WindowHandle window) = 0;
  virtual Result<> set_ex_style(WindowHandle window, std::uint32_t style) = 0;
  virtual Result<> place(WindowHandle window, const Placement& placement) = 0;
  virtual Result<> set_shown(WindowHandle window, bool shown) = 0;  // not this program's windows
  virtual Result<Rect> window_rect(WindowHandle window) = 0;
  virtual Result<Point> client_origin(WindowHandle window) = 0;  // in screen coordinates
  virtual Result<bool> visible(WindowHandle window) = 0;         // not this program's windows
  virtual Result<bool> iconic(WindowHandle window) = 0;
  virtual Result<std::vector<MonitorEntry>> monitors() = 0;  // the primary first
  virtual Result<std::uint32_t> cloaked(WindowHandle window) = 0;
  virtual Result<Rect> frame_bounds(WindowHandle window) = 0;

 private:
  // The shell's window behind `handle`, while it lives.
  std::shared_ptr<Window> own_window(WindowHandle handle);

  // The hooks that read the desktop, answered from the held reading while there is one.
  Result<std::vector<WindowHandle>> held_top_level_windows();
  Result<std::string> held_class_name(WindowHandle window);
  Result<std::vector<MonitorEntry>> held_monitors();
  // A change made through the layer: what was read before it, or while it was being made, is
  // read again.
  void forget_reading();
  template <class Make>
  auto change(Make make);

  std::mutex own_mutex_;
  std::map<WindowHandle, std::weak_ptr<Window>> own_windows_;

  struct Reading {
    std::optional<Result<std::vector<WindowHandle>>> top_level;
    std::map<WindowHandle, std::optional<Result<std::string>>> class_names;
    std::optional<Result<std::vector<MonitorEntry>>> monitors;
  };
  // An answer from the held reading, or read by `read` (and kept while held); `slot` finds where
  // the reading keeps it.
  template <class Answer>
  Answer held(const std::function<std::optional<Answer>*(Reading&)>& slot,
              const std::function<Answer()>& read);
  struct ThreadReading {
    int holds = 0;  // HeldReading objects alive on the thread
    Reading reading;
  };
  std::mutex reading_mutex_;
  // Only threads that hold a reading are here.
  std::map<std::thread::id, ThreadReading> readings_;
  // One more before and after every change: a read begun before its end is not kept.
  std::uint64_t generation_ = 0;
};

// The windowing layer of the desktop backend this program was built with (chosen in CMake, as
// build_app is). Fails when it cannot reach the display.
Result<std::shared_ptr<Win32>> open_windowing();

}  // namespace orvelle::platform
