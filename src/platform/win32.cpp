/*
 * Implements the shared half of the Win32-shaped layer. Each public call checks its handle and
 * flags, turns them into one of the protected backend hooks, and maps failure to Windows-style
 * answers (null handles, false) where the call returns no Result. Reads of the top-level list,
 * class names and monitors go through held(), which answers from the per-thread reading that a
 * HeldReading opens. Every call that changes the desktop runs inside change(), which clears all
 * threads' readings and bumps generation_ before and after the hook. Windows registered through
 * window_handle are shown, hidden and asked for visibility through their shell Window rather than
 * the backend.
 */
#include "platform/win32.h"

#include <algorithm>
#include <limits>

namespace orvelle::platform {

namespace {

// Parent chains are short; a longer one can only be a loop in a broken desktop.
constexpr int kMaxDepth = 64;

// Only the null handle is rejected here; a handle naming a window that has gone passes and fails
// later in the hook.
Result<> check(WindowHandle window) {
  if (window == kNoWindow) return fail("invalid window handle");
  return {};
}

// Half-open on both axes: a rect (0, 0, 1920, 1080) holds x = 1919 but not x = 1920.
bool contains(const Rect& rect, Point point) {
  return point.x >= rect.left && point.x < rect.right && point.y >= rect.top &&
         point.y < rect.bottom;
}

// Squared distance from `point` to the nearest point of `rect`.
std::int64_t distance2(const Rect& rect, Point point) {
  // Distance along one axis to the half-open range [low, high): for low 0, high 1920 and value
  // 1925 it is 1925 - 1920 + 1 = 6, the gap to the last pixel 1919; a value inside gives 0.
  const auto axis = [](std::int64_t value, std::int64_t low, std::int64_t high) {
    if (value < low) return low - value;
    if (value >= high) return value - high + 1;
    return std::int64_t{0};
  };
  const std::int64_t dx = axis(point.x, rect.left, rect.right);
  const std::int64_t dy = axis(point.y, rect.top, rect.bottom);
  // Only the order of distances is used by the caller, so the square root is never taken.
  return dx * dx + dy * dy;
}

}  // namespace

// Readings nest per thread: the first HeldReading creates the thread's entry with an empty
// reading, later ones only raise the count.
Win32::HeldReading::HeldReading(Win32& layer) : layer_(layer) {
  std::lock_guard lock(layer_.reading_mutex_);
  ++layer_.readings_[std::this_thread::get_id()].holds;
}

Win32::HeldReading::~HeldReading() {
  std::lock_guard lock(layer_.reading_mutex_);
  // Keyed by the current thread id, so a HeldReading must end on the thread that made it; the
  // entry and every answer it kept go with the last one.
  const auto mine = layer_.readings_.find(std::this_thread::get_id());
  if (mine != layer_.readings_.end() && --mine->second.holds == 0) layer_.readings_.erase(mine);
}

// The answer is read without the lock (the layer's calls may block); only a success is kept,
// only while this thread holds a reading, and only when no change was made while it was read.
template <class Answer>
Answer Win32::held(const std::function<std::optional<Answer>*(Reading&)>& slot,
                   const std::function<Answer()>& read) {
  // Kept answers are never errors, because only a truthy answer is stored, so a failed read is
  // retried at the next question.
  const auto thread = std::this_thread::get_id();
  std::uint64_t began = 0;
  {
    std::lock_guard lock(reading_mutex_);
    const auto mine = readings_.find(thread);
    // A thread without a held reading reads straight through and keeps nothing.
    if (mine == readings_.end()) return read();
    if (auto* kept = slot(mine->second.reading); kept != nullptr && *kept) return **kept;
    // Example: a read begins at generation 4; another thread's change raises it to 6 before the
    // read returns, so the answer is returned but not kept, and the next question reads again.
    began = generation_;
  }
  Answer answer = read();
  std::lock_guard lock(reading_mutex_);
  if (const auto mine = readings_.find(thread);
      answer && mine != readings_.end() && generation_ == began) {
    // The slot is looked up again because the reading may have been cleared by forget_reading
    // while the lock was released.
    if (auto* kept = slot(mine->second.reading)) *kept = answer;
  }
  return answer;
}

Result<std::vector<WindowHandle>> Win32::held_top_level_windows() {
  return held<Result<std::vector<WindowHandle>>>(
      [](Reading& reading) { return &reading.top_level; }, [this] { return top_level_windows(); });
}

// The slot indexes class_names with operator[], so each window asked about gets an entry, filled
// only by a successful read.
Result<std::string> Win32::held_class_name(WindowHandle window) {
  return held<Result<std::string>>(
      [window](Reading& reading) { return &reading.class_names[window]; },
      [this, window] { return class_name(window); });
}

Result<std::vector<Win32::MonitorEntry>> Win32::held_monitors() {
  return held<Result<std::vector<MonitorEntry>>>([](Reading& reading) { return &reading.monitors; },
                                                 [this] { return monitors(); });
}

// Every thread's reading is cleared, not only the caller's, since a change by any thread makes
// them all stale; the generation bump keeps reads already under way from storing.
void Win32::forget_reading() {
  std::lock_guard lock(reading_mutex_);
  for (auto& [thread, mine] : readings_)
    mine.reading = {};
  ++generation_;
}

// Forgotten before the change, and again once it is made: a read another thread began while it
// was being made may have seen the desktop before it.
template <class Make>
auto Win32::change(Make make) {
  forget_reading();
  auto made = make();
  forget_reading();
  return made;
}

std::optional<WindowHandle> Win32::window_handle(const std::shared_ptr<Window>& window) {
  if (!window) return std::nullopt;
  const auto native = window->native_handle();
  if (!native) return std::nullopt;
  const auto handle = handle_for_native(*native);
  if (!handle || *handle == kNoWindow) return std::nullopt;
  // Expired entries are pruned on each registration so the map does not keep windows that are
  // gone; registering a handle again replaces its window.
  std::lock_guard lock(own_mutex_);
  std::erase_if(own_windows_, [](const auto& entry) { return entry.second.expired(); });
  own_windows_[*handle] = window;
  return handle;
}

std::shared_ptr<Window> Win32::own_window(WindowHandle handle) {
  std::lock_guard lock(own_mutex_);
  const auto found = own_windows_.find(handle);
  // lock() gives null once the shell window is destroyed, and callers then fall back to the
  // backend hooks.
  return found == own_windows_.end() ? nullptr : found->second.lock();
}

WindowHandle Win32::find_window(std::string_view class_name) {
  return find_window_ex(kNoWindow, kNoWindow, class_name);
}

WindowHandle Win32::find_window_ex(WindowHandle parent, WindowHandle child_after,
                                   std::string_view class_name) {
  // The top-level list may come from the held reading; children are always read fresh.
  const auto windows = parent == kNoWindow ? held_top_level_windows() : child_windows(parent);
  if (!windows) return kNoWindow;
  auto next = windows->begin();
  if (child_after != kNoWindow) {
    next = std::ranges::find(*windows, child_after);
    // A `child_after` that is not among the windows gives none rather than a search from the top.
    if (next == windows->end()) return kNoWindow;
    ++next;
  }
  for (; next != windows->end(); ++next) {
    // A window that went away meanwhile has no class, and is passed over.
    const auto name = held_class_name(*next);
    if (name && *name == class_name) return *next;
  }
  return kNoWindow;
}

Result<> Win32::enum_windows(const std::function<bool(WindowHandle)>& visit) {
  // A snapshot: the callback may call back into the layer, and windows may come and go meanwhile.
  const auto windows = held_top_level_windows();
  if (!windows) return std::unexpected(windows.error());
  for (const WindowHandle window : *windows) {
    // A visit returning false ends the walk, which still succeeds.
    if (!visit(window)) break;
  }
  return {};
}

Result<std::intptr_t> Win32::send_message_timeout(WindowHandle window, std::uint32_t message,
                                                  std::uintptr_t wparam, std::intptr_t lparam,
                                                  std::uint32_t flags,
                                                  std::chrono::milliseconds timeout) {
  if (auto ok = check(window); !ok) return std::unexpected(ok.error());
  // Only kSmtoNormal is accepted; delivery counts as a change because the receiver may alter
  // windows in answer, as the shell does for kSpawnWorker.
  if (flags != win32::kSmtoNormal) return fail("unsupported message flags");
  return change([&] { return deliver_message(window, message, wparam, lparam, timeout); });
}

Result<WindowHandle> Win32::set_parent(WindowHandle child, WindowHandle new_parent) {
  if (auto ok = check(child); !ok) return std::unexpected(ok.error());
  if (child == new_parent) return fail("a window cannot be its own parent");
  return change([&]() -> Result<WindowHandle> {
    // The previous parent is read first, inside the change, so the answer is the parent from
    // before reparenting; if it cannot be read, nothing is reparented.
    const auto previous = parent_of(child);
    if (!previous) return previous;
    if (auto ok = reparent(child, new_parent); !ok) return std::unexpected(ok.error());
    return previous;
  });
}

WindowHandle Win32::get_parent(WindowHandle window) {
  if (window == kNoWindow) return kNoWindow;
  return parent_of(window).value_or(kNoWindow);
}

WindowHandle Win32::get_ancestor(WindowHandle window, std::uint32_t flags) {
  if (window == kNoWindow) return kNoWindow;
  if (flags == win32::kGaParent) return get_parent(window);
  if (flags != win32::kGaRoot) return kNoWindow;
  // Walks up through parent_of at most kMaxDepth steps: a child C of a top-level WorkerW W gives
  // parent_of(C) = W, then parent_of(W) = null, so W is the root. A top-level window is its own
  // root; a failed step or a longer chain gives null.
  WindowHandle current = window;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const auto parent = parent_of(current);
    if (!parent) return kNoWindow;
    if (*parent == kNoWindow) return current;
    current = *parent;
  }
  return kNoWindow;
}

Result<std::intptr_t> Win32::get_window_long_ptr(WindowHandle window, int index) {
  if (auto ok = check(window); !ok) return std::unexpected(ok.error());
  if (index != win32::kGwlExStyle) return fail("only the extended style is supported");
  const auto style = ex_style(window);
  if (!style) return std::unexpected(style.error());
  return static_cast<std::intptr_t>(*style);
}

Result<std::intptr_t> Win32::set_window_long_ptr(WindowHandle window, int index,
                                                 std::intptr_t value) {
  // Reuses the getter for the handle and index checks and for the previous value, which is
  // returned once the new one is set.
  const auto previous = get_window_long_ptr(window, index);
  if (!previous) return previous;
  // Accepts only 0 through 2^32 - 1; a negative value is refused before any change is made.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return fail("the extended style has 32 bits");
  }
  if (auto ok = change([&] { return set_ex_style(window, static_cast<std::uint32_t>(value)); });
      !ok) {
    return std::unexpected(ok.error());
  }
  return previous;
}

Result<> Win32::set_window_pos(WindowHandle window, InsertAfter insert_after, std::int32_t x,
                               std::int32_t y, std::int32_t cx, std::int32_t cy,
                               std::uint32_t flags) {
  if (auto ok = check(window); !ok) return ok;
  constexpr std::uint32_t known =
      win32::kSwpNoSize | win32::kSwpNoMove | win32::kSwpNoZOrder | win32::kSwpNoActivate;
  // Any bit outside the four known flags fails the whole call.
  if ((flags & ~known) != 0) return fail("unsupported placement flags");
  // Windows are never activated here: the flag is accepted either way.
  Placement placement;
  if ((flags & win32::kSwpNoMove) == 0) placement.position = Point{x, y};
  // Negative sizes become 0, e.g. cx = -5 asks for width 0.
  if ((flags & win32::kSwpNoSize) == 0) placement.size = Point{std::max(cx, 0), std::max(cy, 0)};
  if ((flags & win32::kSwpNoZOrder) == 0) placement.z_order = insert_after;
  // With move, size and Z-order all suppressed there is nothing to place, and the call succeeds
  // without reaching the hook or clearing readings.
  if (placement == Placement{}) return {};
  return change([&] { return place(window, placement); });
}

Result<> Win32::show_window(WindowHandle window, int command) {
  if (auto ok = check(window); !ok) return ok;
  bool shown = false;
  if (command == win32::kSwShowNoActivate) {
    shown = true;
  } else if (command != win32::kSwHide) {
    return fail("unsupported show command");
  }
  return change([&] {
    // The shell would undo a change made behind its back.
    if (auto own = own_window(window)) return shown ? own->show() : own->hide();
    return set_shown(window, shown);
  });
}

Result<Rect> Win32::get_window_rect(WindowHandle window) {
  if (auto ok = check(window); !ok) return std::unexpected(ok.error());
  return window_rect(window);
}

Result<Point> Win32::screen_to_client(WindowHandle window, Point point) {
  if (auto ok = check(window); !ok) return std::unexpected(ok.error());
  const auto origin = client_origin(window);
  if (!origin) return origin;
  // Example: screen point (100, 50) with client origin (10, 20) gives (90, 30).
  return Point{point.x - origin->x, point.y - origin->y};
}

bool Win32::is_window_visible(WindowHandle window) {
  if (window == kNoWindow) return false;
  // A shell window is asked through the shell; an error from either path reads as not visible.
  if (auto own = own_window(window)) return own->is_visible().value_or(false);
  return visible(window).value_or(false);
}

bool Win32::is_iconic(WindowHandle window) {
  if (window == kNoWindow) return false;
  return iconic(window).value_or(false);
}

MonitorHandle Win32::monitor_from_point(Point point, std::uint32_t flags) {
  const auto all = held_monitors();
  // With no monitors the answer is null whatever the flags.
  if (!all || all->empty()) return kNoMonitor;
  const auto found = std::ranges::find_if(
      *all, [point](const MonitorEntry& entry) { return contains(entry.rect, point); });
  if (found != all->end()) return found->handle;
  // A point outside every monitor: the primary flag picks the entry marked primary, else the
  // first; the nearest flag picks the least distance2, the first on ties. Example: monitors (0, 0,
  // 1920, 1080) and (1920, 0, 3840, 1080) with point (4000, 500) give 2081² and 161², so the
  // second. kMonitorDefaultToNull and unknown flags give null.
  switch (flags) {
    case win32::kMonitorDefaultToPrimary: {
      const auto primary = std::ranges::find_if(*all, &MonitorEntry::primary);
      return primary != all->end() ? primary->handle : all->front().handle;
    }
    case win32::kMonitorDefaultToNearest:
      return std::ranges::min(
                 *all, {},
                 [point](const MonitorEntry& entry) { return distance2(entry.rect, point); })
          .handle;
    default:
      return kNoMonitor;
  }
}

MonitorHandle Win32::primary_monitor() {
  const auto all = held_monitors();
  if (!all || all->empty()) return kNoMonitor;
  const auto primary = std::ranges::find_if(*all, &MonitorEntry::primary);
  // Falls back to the first monitor when none is marked primary.
  return primary != all->end() ? primary->handle : all->front().handle;
}

Result<MonitorInfo> Win32::get_monitor_info(MonitorHandle monitor) {
  if (monitor == kNoMonitor) return fail("invalid monitor handle");
  const auto all = held_monitors();
  if (!all) return std::unexpected(all.error());
  // Searched in the same list monitor_from_point uses, so a handle no longer listed fails with "no
  // such monitor".
  const auto found = std::ranges::find(*all, monitor, &MonitorEntry::handle);
  if (found == all->end()) return fail("no such monitor");
  return MonitorInfo{.monitor = found->rect, .primary = found->primary};
}

Result<std::uint32_t> Win32::dwm_cloaked(WindowHandle window) {
  if (auto ok = check(window); !ok) return std::unexpected(ok.error());
  // Passed to the backend unchanged once the handle is not null.
  return cloaked(window);
}

Result<Rect> Win32::dwm_extended_frame_bounds(WindowHandle window) {
  if (auto ok = check(window); !ok) return std::unexpected(ok.error());
  return frame_bounds(window);
}

}  // namespace orvelle::platform
