// The simulated desktop: top-level windows in Z-order with their class names, children, parents,
// rectangles, extended styles, visibility, minimised and cloaked flags and frame bounds, and
// monitors. A "Progman" made by add_shell answers kSpawnWorker as the Windows shell does, by
// making a "WorkerW" right behind the window that hosts the icon view, and the shell's windows
// ("Progman" and the top-level "WorkerW"s) stay under all others. Tests build every desktop
// arrangement they need, make single calls fail, and read back what the program did.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace orvelle::platform::sim {

// A window as a test builds it, and as the desktop keeps it.
struct SimWindowRecord {
  std::string class_name;
  Rect rect{0, 0, 100, 100};  // screen coordinates
  bool visible = true;
  bool iconic = false;
  bool cloaked = false;  // on another virtual desktop
  std::uint32_t ex_style = 0;
  std::optional<Rect> frame_bounds;    // none: the DWM call fails
  bool hung = false;                   // answers no message
  WindowHandle parent = kNoWindow;     // null: top-level
  std::optional<NativeWindow> native;  // the shell's window this one is
};

struct SimMonitor {
  Rect rect;
  bool primary = false;
};

// The backend's hooks, by name: each call is recorded, and each can be made to fail.
enum class SimCall {
  handle_for_native,
  top_level_windows,
  child_windows,
  class_name,
  parent_of,
  deliver_message,
  reparent,
  ex_style,
  set_ex_style,
  place,
  set_shown,
  window_rect,
  client_origin,
  visible,
  iconic,
  monitors,
  cloaked,
  frame_bounds,
};

class SimDesktop final : public Win32 {
 public:
  // One primary monitor, the simulated shell's.
  SimDesktop();

  // Building the desktop.
  // At the top of its siblings' Z-order (the top-level windows when it has no parent).
  WindowHandle add_window(SimWindowRecord record);
  // "Progman" at the bottom of the Z-order over the whole virtual screen, with the icon view
  // "SHELLDLL_DefView" as its child.
  WindowHandle add_shell();
  void set_monitors(std::vector<SimMonitor> monitors);
  void change(WindowHandle window, const std::function<void(SimWindowRecord&)>& edit);
  // Under all its siblings, the shell's windows included.
  void sink(WindowHandle window);
  void remove_window(WindowHandle window);
  // The shell's windows get other handles of their own.
  void refuse_native_handles(bool refuse);
  void fail_call(SimCall call, bool fail = true);
  // Runs `pause` once, on the thread of the next read of the top-level windows, after that read
  // has taken the stack and before it answers (outside the lock): a read that straddles a
  // change another thread makes meanwhile.
  void pause_next_stack_read(std::function<void()> pause);

  // What the program did.
  std::vector<WindowHandle> z_order() const;  // top-level windows, top first
  std::vector<WindowHandle> children(WindowHandle parent) const;
  std::optional<SimWindowRecord> window(WindowHandle window) const;
  std::vector<SimCall> calls() const;
  void clear_calls();
  Rect virtual_screen() const;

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
  // Records the call; its failure when the test asked for one. Under mutex_.
  Result<> enter(SimCall call);
  // Under mutex_.
  Result<SimWindowRecord*> find(WindowHandle window);
  // Records `call` and hands the window's record to `use` under the lock; the failure the test
  // asked for, or that of a handle that names no window, instead.
  template <class T, class F>
  Result<T> on_window(SimCall call, WindowHandle window, F use) {
    std::lock_guard lock(mutex_);
    if (auto ok = enter(call); !ok) return std::unexpected(ok.error());
    const auto record = find(window);
    if (!record) return std::unexpected(record.error());
    return use(**record);
  }
  std::vector<WindowHandle>& siblings(WindowHandle parent);
  WindowHandle insert(SimWindowRecord record, bool at_top);
  Rect virtual_screen_locked() const;
  void spawn_worker();

  mutable std::mutex mutex_;
  std::uint64_t next_handle_ = 0x100;
  std::map<WindowHandle, SimWindowRecord> windows_;
  std::map<WindowHandle, std::vector<WindowHandle>> children_;  // top first
  std::vector<WindowHandle> top_level_;                         // top first
  std::vector<SimMonitor> monitors_;
  bool refuse_native_ = false;
  std::set<SimCall> failing_;
  std::function<void()> stack_read_pause_;
  std::vector<SimCall> calls_;
};

}  // namespace orvelle::platform::sim
