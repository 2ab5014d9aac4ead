/*
 * Simulates the Win32 window and monitor hooks over in-memory maps guarded by one mutex: windows_
 * holds each record by handle, and top_level_ and children_ keep each sibling list in Z-order, top
 * first. Every overridden hook passes through enter, which records it in calls_ and can make it
 * fail. Most hooks also go through on_window, which fails for a handle that names no window. The
 * test-side builders edit the same state under the same lock, so a test can rearrange the desktop
 * while the program reads it.
 */
#include "backends/sim/win32_sim.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "backends/sim/window_sim.h"

namespace orvelle::platform::sim {

namespace {

// Right and bottom are position plus size: a monitor at (0, 0) of 1920 by 1080 gives {0, 0, 1920,
// 1080}.
Rect monitor_rect(const Monitor& monitor) {
  return {monitor.position.x, monitor.position.y,
          monitor.position.x + static_cast<std::int32_t>(monitor.size.width),
          monitor.position.y + static_cast<std::int32_t>(monitor.size.height)};
}

// Erasing first keeps the handle in the list exactly once, whether or not it was already there;
// the front of the list is the top of the Z-order.
void move_to(std::vector<WindowHandle>& list, WindowHandle window, bool top) {
  std::erase(list, window);
  if (top) {
    list.insert(list.begin(), window);
  } else {
    list.push_back(window);
  }
}

}  // namespace

SimDesktop::SimDesktop() : monitors_{{monitor_rect(kSimMonitor), true}} {}

// The call is recorded before the failure check, so a failed call still shows in calls(). The
// caller holds mutex_.
Result<> SimDesktop::enter(SimCall call) {
  calls_.push_back(call);
  if (failing_.contains(call)) return fail("simulated failure");
  return {};
}

Result<SimWindowRecord*> SimDesktop::find(WindowHandle window) {
  const auto found = windows_.find(window);
  if (found == windows_.end()) return fail("invalid window handle");
  return &found->second;
}

// operator[] creates an empty child list on first use, so any parent handle yields a list to edit.
std::vector<WindowHandle>& SimDesktop::siblings(WindowHandle parent) {
  return parent == kNoWindow ? top_level_ : children_[parent];
}

// Handles start at 0x100 and only grow by 4, so a handle is never reused after removal. A parent
// that names no window falls back to top level, so a stored parent always names a live window at
// insertion.
WindowHandle SimDesktop::insert(SimWindowRecord record, bool at_top) {
  const WindowHandle handle{next_handle_};
  next_handle_ += 4;
  const WindowHandle parent = windows_.contains(record.parent) ? record.parent : kNoWindow;
  record.parent = parent;
  windows_.emplace(handle, std::move(record));
  move_to(siblings(parent), handle, at_top);
  return handle;
}

WindowHandle SimDesktop::add_window(SimWindowRecord record) {
  std::lock_guard lock(mutex_);
  return insert(std::move(record), true);
}

// Progman goes to the bottom of the top-level stack and its icon view to the top of Progman's
// children. Both are sized to the union of the monitors at this moment, and a later set_monitors
// does not resize them.
WindowHandle SimDesktop::add_shell() {
  std::lock_guard lock(mutex_);
  const Rect screen = virtual_screen_locked();
  const WindowHandle progman =
      insert({.class_name = std::string(win32::kProgman), .rect = screen}, false);
  insert({.class_name = std::string(win32::kIconView), .rect = screen, .parent = progman}, true);
  return progman;
}

void SimDesktop::set_monitors(std::vector<SimMonitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void SimDesktop::change(WindowHandle window, const std::function<void(SimWindowRecord&)>& edit) {
  std::lock_guard lock(mutex_);
  if (auto record = find(window)) edit(**record);
}

void SimDesktop::sink(WindowHandle window) {
  std::lock_guard lock(mutex_);
  if (auto record = find(window)) move_to(siblings((*record)->parent), window, false);
}

// Takes the window out of its siblings, then walks its subtree with an explicit stack, dropping
// each descendant's record and child list. A handle that names no window does nothing.
void SimDesktop::remove_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  const auto record = find(window);
  if (!record) return;
  std::erase(siblings((*record)->parent), window);
  // Its children go with it, as with a real window.
  std::vector<WindowHandle> gone{window};
  while (!gone.empty()) {
    const WindowHandle next = gone.back();
    gone.pop_back();
    std::ranges::copy(children_[next], std::back_inserter(gone));
    children_.erase(next);
    windows_.erase(next);
  }
}

void SimDesktop::refuse_native_handles(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_native_ = refuse;
}

void SimDesktop::pause_next_stack_read(std::function<void()> pause) {
  std::lock_guard lock(mutex_);
  stack_read_pause_ = std::move(pause);
}

void SimDesktop::fail_call(SimCall call, bool fail) {
  std::lock_guard lock(mutex_);
  if (fail) {
    failing_.insert(call);
  } else {
    failing_.erase(call);
  }
}

std::vector<WindowHandle> SimDesktop::z_order() const {
  std::lock_guard lock(mutex_);
  return top_level_;
}

std::vector<WindowHandle> SimDesktop::children(WindowHandle parent) const {
  std::lock_guard lock(mutex_);
  const auto found = children_.find(parent);
  return found == children_.end() ? std::vector<WindowHandle>{} : found->second;
}

std::optional<SimWindowRecord> SimDesktop::window(WindowHandle window) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(window);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::vector<SimCall> SimDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void SimDesktop::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

Rect SimDesktop::virtual_screen() const {
  std::lock_guard lock(mutex_);
  return virtual_screen_locked();
}

// The union of all monitor rectangles; an empty list gives a default Rect. For example, {0, 0,
// 1920, 1080} and {1920, -200, 3200, 824} give {0, -200, 3200, 1080}.
Rect SimDesktop::virtual_screen_locked() const {
  if (monitors_.empty()) return {};
  Rect all = monitors_.front().rect;
  for (const auto& monitor : monitors_) {
    all.left = std::min(all.left, monitor.rect.left);
    all.top = std::min(all.top, monitor.rect.top);
    all.right = std::max(all.right, monitor.rect.right);
    all.bottom = std::max(all.bottom, monitor.rect.bottom);
  }
  return all;
}

// A refused or failing call gives no handle. Otherwise the first record carrying this native
// window wins, found by a scan in ascending handle order.
std::optional<WindowHandle> SimDesktop::handle_for_native(NativeWindow native) {
  std::lock_guard lock(mutex_);
  if (!enter(SimCall::handle_for_native) || refuse_native_) return std::nullopt;
  for (const auto& [handle, record] : windows_) {
    if (record.native == native) return handle;
  }
  // Met for the first time: a window the program has just created, on top of the others.
  return insert({.native = native}, true);
}

// The stack is copied and the pause hook taken under the lock, and the hook then runs after the
// lock is released. The test's pause can therefore change the desktop, which locks again, while
// this read still answers with the stack as it was. std::exchange clears the hook, so it runs
// once.
Result<std::vector<WindowHandle>> SimDesktop::top_level_windows() {
  std::vector<WindowHandle> stack;
  std::function<void()> pause;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = enter(SimCall::top_level_windows); !ok) return std::unexpected(ok.error());
    stack = top_level_;
    pause = std::exchange(stack_read_pause_, nullptr);
  }
  if (pause) pause();
  return stack;
}

Result<std::vector<WindowHandle>> SimDesktop::child_windows(WindowHandle parent) {
  return on_window<std::vector<WindowHandle>>(SimCall::child_windows, parent,
                                              [&](SimWindowRecord&) { return children_[parent]; });
}

Result<std::string> SimDesktop::class_name(WindowHandle window) {
  return on_window<std::string>(SimCall::class_name, window,
                                [](SimWindowRecord& record) { return record.class_name; });
}

Result<WindowHandle> SimDesktop::parent_of(WindowHandle window) {
  return on_window<WindowHandle>(SimCall::parent_of, window,
                                 [](SimWindowRecord& record) { return record.parent; });
}

// wparam and lparam are ignored. A hung window fails with the timeout in the text, for example "no
// answer within 5000 ms"; any other delivery answers 0, and only kSpawnWorker sent to a Progman
// has a further effect.
Result<std::intptr_t> SimDesktop::deliver_message(WindowHandle window, std::uint32_t message,
                                                  std::uintptr_t, std::intptr_t,
                                                  std::chrono::milliseconds timeout) {
  return on_window<std::intptr_t>(
      SimCall::deliver_message, window, [&](SimWindowRecord& record) -> Result<std::intptr_t> {
        if (record.hung) return fail("no answer within " + std::to_string(timeout.count()) + " ms");
        if (record.class_name == win32::kProgman && message == win32::kSpawnWorker) spawn_worker();
        return 0;
      });
}

// Finds the top-level window whose children include the icon view and puts a new WorkerW covering
// the whole screen right behind it. If a WorkerW already sits there, nothing is added, so repeated
// messages add one. With Progman at the bottom, the WorkerW lands at the very end. The caller
// holds mutex_.
void SimDesktop::spawn_worker() {
  const auto host = std::ranges::find_if(top_level_, [this](WindowHandle window) {
    return std::ranges::any_of(children_[window], [this](WindowHandle child) {
      return windows_.at(child).class_name == win32::kIconView;
    });
  });
  if (host == top_level_.end()) return;
  const auto behind = std::next(host);
  if (behind != top_level_.end() && windows_.at(*behind).class_name == win32::kWorkerW) return;
  const WindowHandle worker{next_handle_};
  next_handle_ += 4;
  windows_.emplace(worker, SimWindowRecord{.class_name = std::string(win32::kWorkerW),
                                           .rect = virtual_screen_locked()});
  top_level_.insert(behind, worker);
}

// The cycle check climbs from the new parent through parent links: putting A under its grandchild
// C meets A on the way up and fails. kNoWindow makes the window top level, and the window goes to
// the top of its new siblings.
Result<> SimDesktop::reparent(WindowHandle child, WindowHandle new_parent) {
  return on_window<void>(SimCall::reparent, child, [&](SimWindowRecord& record) -> Result<> {
    if (new_parent != kNoWindow) {
      if (auto parent = find(new_parent); !parent) return std::unexpected(parent.error());
      // A window cannot go into one of its own descendants.
      for (WindowHandle up = new_parent; up != kNoWindow; up = windows_.at(up).parent) {
        if (up == child) return fail("a window cannot go into its own descendant");
      }
    }
    std::erase(siblings(record.parent), child);
    record.parent = new_parent;
    move_to(siblings(new_parent), child, true);
    return {};
  });
}

Result<std::uint32_t> SimDesktop::ex_style(WindowHandle window) {
  return on_window<std::uint32_t>(SimCall::ex_style, window,
                                  [](SimWindowRecord& record) { return record.ex_style; });
}

Result<> SimDesktop::set_ex_style(WindowHandle window, std::uint32_t style) {
  return on_window<void>(SimCall::set_ex_style, window, [&](SimWindowRecord& record) -> Result<> {
    record.ex_style = style;
    return {};
  });
}

// Position is applied before size, so a move keeps the old width and height. A child given offset
// (10, 20) under a parent whose rect starts at (100, 50) lands at (110, 70).
Result<> SimDesktop::place(WindowHandle window, const Placement& placement) {
  return on_window<void>(SimCall::place, window, [&](SimWindowRecord& record) -> Result<> {
    if (placement.position) {
      // A child's position is in its parent's client coordinates: the parent's top-left corner.
      Point origin;
      if (record.parent != kNoWindow) {
        const Rect& parent = windows_.at(record.parent).rect;
        origin = {parent.left, parent.top};
      }
      const Point at{origin.x + placement.position->x, origin.y + placement.position->y};
      record.rect = {at.x, at.y, at.x + record.rect.width(), at.y + record.rect.height()};
    }
    if (placement.size) {
      record.rect.right = record.rect.left + placement.size->x;
      record.rect.bottom = record.rect.top + placement.size->y;
    }
    if (placement.z_order == InsertAfter::top) move_to(siblings(record.parent), window, true);
    // Among top-level windows the window goes just before the first Progman or WorkerW. Among
    // children, or with no shell window present, find_if yields the end and the window goes last.
    if (placement.z_order == InsertAfter::bottom) {
      auto& list = siblings(record.parent);
      std::erase(list, window);
      // The shell keeps its own windows under all others: the bottom is just above them.
      const auto shell = std::ranges::find_if(list, [&](WindowHandle other) {
        const std::string& name = windows_.at(other).class_name;
        return record.parent == kNoWindow && (name == win32::kProgman || name == win32::kWorkerW);
      });
      list.insert(shell, window);
    }
    return {};
  });
}

Result<> SimDesktop::set_shown(WindowHandle window, bool shown) {
  return on_window<void>(SimCall::set_shown, window, [&](SimWindowRecord& record) -> Result<> {
    record.visible = shown;
    return {};
  });
}

Result<Rect> SimDesktop::window_rect(WindowHandle window) {
  return on_window<Rect>(SimCall::window_rect, window,
                         [](SimWindowRecord& record) { return record.rect; });
}

Result<Point> SimDesktop::client_origin(WindowHandle window) {
  return on_window<Point>(SimCall::client_origin, window, [](SimWindowRecord& record) {
    return Point{record.rect.left, record.rect.top};
  });
}

// Walks up through the parents: a visible child under a hidden parent reads as not visible.
Result<bool> SimDesktop::visible(WindowHandle window) {
  return on_window<bool>(SimCall::visible, window, [&](SimWindowRecord&) {
    // Visible only with every ancestor visible.
    for (WindowHandle up = window; up != kNoWindow; up = windows_.at(up).parent) {
      if (!windows_.at(up).visible) return false;
    }
    return true;
  });
}

Result<bool> SimDesktop::iconic(WindowHandle window) {
  return on_window<bool>(SimCall::iconic, window,
                         [](SimWindowRecord& record) { return record.iconic; });
}

// Monitor handles are 0x10000 plus the index in monitors_, assigned before sorting.
// stable_partition moves the primary first and keeps the others in order, so {A, B primary, C}
// gives B, A, C, with B keeping 0x10001.
Result<std::vector<Win32::MonitorEntry>> SimDesktop::monitors() {
  std::lock_guard lock(mutex_);
  if (auto ok = enter(SimCall::monitors); !ok) return std::unexpected(ok.error());
  std::vector<MonitorEntry> entries;
  for (std::size_t i = 0; i < monitors_.size(); ++i) {
    entries.push_back({MonitorHandle{0x10000 + i}, monitors_[i].rect, monitors_[i].primary});
  }
  std::ranges::stable_partition(entries, &MonitorEntry::primary);
  return entries;
}

// A cloaked record reads as cloaked by the shell; any other record reads as 0.
Result<std::uint32_t> SimDesktop::cloaked(WindowHandle window) {
  return on_window<std::uint32_t>(SimCall::cloaked, window, [](SimWindowRecord& record) {
    return record.cloaked ? win32::kDwmCloakedShell : 0u;
  });
}

// A record without frame bounds fails the call, as a failing DWM query would.
Result<Rect> SimDesktop::frame_bounds(WindowHandle window) {
  return on_window<Rect>(SimCall::frame_bounds, window,
                         [](SimWindowRecord& record) -> Result<Rect> {
                           if (!record.frame_bounds) return fail("no frame bounds");
                           return *record.frame_bounds;
                         });
}

}  // namespace orvelle::platform::sim
