#include "backends/linux/x11/win32_x11.h"

#include "backends/linux/x11/monitors.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "util/diagnostic.h"

// Last: Xlib's macros (None, Bool, Status, …) would clash with the names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace orvelle::platform::x11 {

namespace {

using Use = XConnection::Use;

// The modelled desktop shell's windows have handles outside the X ids (29 bits).
constexpr std::uint64_t kModelled = std::uint64_t{1} << 32;
constexpr WindowHandle kProgmanHandle{kModelled | 1};
constexpr WindowHandle kWorkerHandle{kModelled | 2};
constexpr WindowHandle kProgmanViewHandle{kModelled | 3};
// The icon view inside a real desktop-type window: this bit with the window's id.
constexpr std::uint64_t kHostViewBit = std::uint64_t{2} << 32;

constexpr long kWithdrawnState = 0;
constexpr long kNormalState = 1;
constexpr long kIconicState = 3;
constexpr unsigned long kAllDesktops = 0xFFFFFFFF;
constexpr long kNetWmStateRemove = 0;
constexpr long kNetWmStateAdd = 1;
constexpr long kSourceApplication = 1;
constexpr long kSourcePager = 2;

struct XFreeDeleter {
  void operator()(void* data) const { XFree(data); }
};
struct ShapeRectsDeleter {
  void operator()(XRectangle* rects) const { XFree(rects); }
};

bool is_x_window(WindowHandle window) {
  const auto value = static_cast<std::uint64_t>(window);
  return value != 0 && value < kModelled;
}
XId xid(WindowHandle window) {
  return static_cast<XId>(window);
}
WindowHandle host_view(XId host) {
  return WindowHandle{kHostViewBit | host};
}
bool is_host_view(WindowHandle window) {
  return (static_cast<std::uint64_t>(window) & ~std::uint64_t{0xFFFFFFFF}) == kHostViewBit;
}
XId host_of_view(WindowHandle window) {
  return static_cast<XId>(static_cast<std::uint64_t>(window) & 0xFFFFFFFF);
}

Result<> not_an_x_window() {
  return fail("the desktop shell's windows are modelled, not X windows");
}

bool contains(const std::vector<XId>& items, XId item) {
  return std::ranges::find(items, item) != items.end();
}

// The children of `window`, bottom of the stack first, and its parent.
struct Tree {
  XId parent = 0;
  std::vector<XId> children;
};
Result<Tree> query_tree(Use& use, XId window) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  const Status status = XQueryTree(use.display(), window, &root, &parent, &children, &count);
  std::unique_ptr<::Window, XFreeDeleter> owned(children);
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  if (status == 0) return fail("cannot read the window tree");
  Tree tree{.parent = parent};
  tree.children.assign(children, children + count);
  return tree;
}

// The check window of the window manager that runs, which names itself; none when none runs. One
// that ended or crashed leaves its properties on the root behind, but not that window.
Result<std::optional<XId>> running_manager(Use& use) {
  const auto check =
      read_u32_property(use, use.connection().root(), AtomName::net_supporting_wm_check);
  if (!check) return std::unexpected(check.error());
  if (check->empty()) return std::optional<XId>{};
  const auto named = read_u32_property(use, check->front(), AtomName::net_supporting_wm_check);
  // A failure here is the check window being gone.
  if (!named || named->empty() || named->front() != check->front()) return std::optional<XId>{};
  return std::optional<XId>(check->front());
}
Result<bool> window_manager_runs(Use& use) {
  const auto manager = running_manager(use);
  if (!manager) return std::unexpected(manager.error());
  return manager->has_value();
}

// The client a top-level window stands for: itself, or the managed window inside a window
// manager's frame (the one with WM_STATE); none for a frame with no client (yet).
Result<std::optional<XId>> client_in(Use& use, XId window, int depth = 0) {
  const auto state = read_u32_property(use, window, AtomName::wm_state);
  if (!state) return std::unexpected(state.error());
  if (!state->empty()) return std::optional<XId>(window);
  // Frames are shallow; a deeper tree is no frame of a window manager's.
  if (depth == 8) return std::optional<XId>{};
  const auto tree = query_tree(use, window);
  if (!tree) return std::unexpected(tree.error());
  for (const XId child : tree->children) {
    if (const auto found = client_in(use, child, depth + 1); found && *found) return found;
  }
  return std::optional<XId>{};
}

// The root's child that holds `window` (the frame a window manager put it in, or the window
// itself); none when the window is gone.
Result<XId> top_of(Use& use, XId window) {
  XId top = window;
  // Frames are shallow; a deeper tree is no frame of a window manager's.
  for (int depth = 0; depth < 8; ++depth) {
    const auto tree = query_tree(use, top);
    if (!tree) return std::unexpected(tree.error());
    if (tree->parent == use.connection().root() || tree->parent == 0) break;
    top = tree->parent;
  }
  return top;
}

// The clients and the other windows on the screen, from the bottom of the stack to its top, in
// the server's own order: what the screen shows (fluxbox, for one, lists desktop windows above
// the windows whose frames lie over them). A window manager's list says which windows are its
// clients, which window each frame on the screen stands for, and where the clients that are not
// on the screen (minimised, on another workspace) come; an empty list is its word: no client
// (yet), not even the window just mapped. Where none runs (or it keeps no list), the clients
// are the root's shown children or the clients in their frames. Beside the clients: our windows
// outside any window manager's hands, and the windows a window manager draws itself on the
// screen (a toolbar, a taskbar, i3's bar), which are no clients it lists. Menus and other
// override-redirect windows of other programs are left out, and so are windows that draw
// nothing (input-only).
Result<std::vector<XId>> stacking(Use& use, const DesktopMemory& memory) {
  const auto manager = running_manager(use);
  if (!manager) return std::unexpected(manager.error());
  std::optional<std::vector<XId>> listed;
  if (*manager) {
    auto list =
        read_u32_property_if_set(use, use.connection().root(), AtomName::net_client_list_stacking);
    if (!list) return std::unexpected(list.error());
    listed = std::move(*list);
  }
  // The root's child of each listed client (its frame), read up from the client: a frame holds
  // many windows of the manager's, the client is one read away from the root.
  std::map<XId, XId> client_at;
  if (listed) {
    for (const XId client : *listed) {
      if (const auto top = top_of(use, client)) client_at.emplace(*top, client);
    }
  }
  // The frames of our own windows, which stand for no window of their own.
  std::set<XId> our_frames;
  if (*manager) {
    for (const XId window : memory.on_desktop) {
      if (const auto top = top_of(use, window); top && *top != window) our_frames.insert(*top);
    }
  }
  const auto tree = query_tree(use, use.connection().root());
  if (!tree) return std::unexpected(tree.error());
  std::vector<XId> stack;
  for (const XId window : tree->children) {
    XWindowAttributes attributes{};
    const Status read = XGetWindowAttributes(use.display(), window, &attributes);
    // A window that went away meanwhile is left out.
    if (!use.errors() || read == 0) continue;
    if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) continue;
    const bool redirected = attributes.override_redirect != False;
    if (const auto client = client_at.find(window); client != client_at.end()) {
      stack.push_back(client->second);
      continue;
    }
    if (!*manager || memory.on_desktop.contains(window)) {
      if (!redirected || memory.on_desktop.contains(window)) stack.push_back(window);
      continue;
    }
    if (our_frames.contains(window)) continue;
    const bool managers_own = use.connection().same_maker(window, **manager);
    if (managers_own && redirected) {
      // The window manager's own, on the screen: a panel it draws, or a frame of a client it
      // keeps out of its list (i3 makes its frames override-redirect, and keeps its bar out).
      stack.push_back(window);
      continue;
    }
    const auto client = client_in(use, window);
    if (!client) continue;
    // A window that holds no client is drawn by the window manager, or one no one manages;
    // another program's override-redirect windows (menus, tooltips) were left out above. A
    // client the manager has yet to list is left out as the list leaves it out.
    if (!*client) {
      if (!redirected) stack.push_back(window);
    } else if (!listed) {
      stack.push_back(**client);
    }
  }
  if (!listed) return stack;
  // The listed clients not on the screen, each right above the client under it in the list.
  for (auto it = listed->begin(); it != listed->end(); ++it) {
    if (contains(stack, *it)) continue;
    auto at = stack.begin();
    for (auto under = listed->begin(); under != it; ++under) {
      if (const auto found = std::ranges::find(stack, *under); found != stack.end()) {
        at = std::next(found);
      }
    }
    stack.insert(at, *it);
  }
  return stack;
}

Result<bool> is_desktop_child(Use& use, XId window) {
  const auto mark = read_u32_property(use, window, AtomName::desktop_child);
  if (!mark) return std::unexpected(mark.error());
  return !mark->empty();
}

// The first item of WM_STATE, or none when the window manager has not managed the window.
Result<std::optional<long>> wm_state(Use& use, XId window) {
  const auto state = read_u32_property(use, window, AtomName::wm_state);
  if (!state) return std::unexpected(state.error());
  if (state->empty()) return std::optional<long>{};
  return std::optional<long>(static_cast<long>(state->front()));
}

// Adds or removes _NET_WM_STATE atoms: through the window manager for a window it manages, in the
// property itself for one it does not (yet).
Result<> change_states(Use& use, XId window, bool add, std::initializer_list<AtomName> names) {
  const XConnection& x = use.connection();
  const auto managed = wm_state(use, window);
  if (!managed) return std::unexpected(managed.error());
  if (managed->has_value() && **managed != kWithdrawnState) {
    for (const AtomName name : names) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = x.atom(AtomName::net_wm_state);
      event.xclient.format = 32;
      event.xclient.data.l[0] = add ? kNetWmStateAdd : kNetWmStateRemove;
      event.xclient.data.l[1] = static_cast<long>(x.atom(name));
      event.xclient.data.l[3] = kSourceApplication;
      XSendEvent(use.display(), x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &event);
    }
    return use.sync();
  }
  const auto current = read_u32_property(use, window, AtomName::net_wm_state);
  if (!current) return std::unexpected(current.error());
  std::vector<XId> states = *current;
  for (const AtomName name : names) {
    const XId atom = x.atom(name);
    std::erase(states, atom);
    if (add) states.push_back(atom);
  }
  std::vector<long> items(states.begin(), states.end());
  XChangeProperty(use.display(), window, x.atom(AtomName::net_wm_state), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(items.data()),
                  static_cast<int>(items.size()));
  return use.sync();
}

void set_u32_property(Use& use, XId window, AtomName property, XId type,
                      std::initializer_list<long> items) {
  XChangeProperty(use.display(), window, use.connection().atom(property), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(std::data(items)),
                  static_cast<int>(items.size()));
}

// The window's place in its parent (of the corner outside its border) and its size inside.
struct Geometry {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
};
Result<Geometry> geometry_of(Use& use, XId window) {
  ::Window root = 0;
  Geometry geometry;
  unsigned depth = 0;
  const Status read = XGetGeometry(use.display(), window, &root, &geometry.x, &geometry.y,
                                   &geometry.width, &geometry.height, &geometry.border, &depth);
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  if (read == 0) return fail("cannot read the window's geometry");
  return geometry;
}

// The window's own rectangle (inside any frame) in root coordinates.
Result<Rect> client_rect(Use& use, XId window) {
  const auto geometry = geometry_of(use, window);
  if (!geometry) return std::unexpected(geometry.error());
  int x = 0;
  int y = 0;
  ::Window child = 0;
  const Bool translated =
      XTranslateCoordinates(use.display(), window, use.connection().root(), 0, 0, &x, &y, &child);
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  if (translated == False) return fail("the window is on another screen");
  return Rect{x, y, x + static_cast<std::int32_t>(geometry->width),
              y + static_cast<std::int32_t>(geometry->height)};
}

struct Extents {
  long left = 0;
  long right = 0;
  long top = 0;
  long bottom = 0;
};

// The frame the window manager draws around the window, or none when it says nothing of one.
Result<std::optional<Extents>> frame_extents(Use& use, XId window) {
  const auto items = read_u32_property(use, window, AtomName::net_frame_extents);
  if (!items) return std::unexpected(items.error());
  if (items->size() < 4) return std::optional<Extents>{};
  const auto& e = *items;
  return std::optional<Extents>(Extents{static_cast<long>(e[0]), static_cast<long>(e[1]),
                                        static_cast<long>(e[2]), static_cast<long>(e[3])});
}

// The same, from a window manager that runs: one that has gone leaves what it said behind.
Result<std::optional<Extents>> current_frame_extents(Use& use, XId window) {
  const auto runs = window_manager_runs(use);
  if (!runs) return std::unexpected(runs.error());
  if (!*runs) return std::optional<Extents>{};
  return frame_extents(use, window);
}

Rect grow(const Rect& rect, const Extents& frame) {
  return {rect.left - static_cast<std::int32_t>(frame.left),
          rect.top - static_cast<std::int32_t>(frame.top),
          rect.right + static_cast<std::int32_t>(frame.right),
          rect.bottom + static_cast<std::int32_t>(frame.bottom)};
}

Result<Rect> root_rect(Use& use) {
  return client_rect(use, use.connection().root());
}

// What the window takes up on the screen: the frame a window manager put it in, as large as it
// really is (a shaded window's frame is its title bar), or, where nothing framed it, its own
// rectangle grown by the frame extents it was given.
Result<Rect> on_screen_rect(Use& use, XId window) {
  const auto top = top_of(use, window);
  if (!top) return std::unexpected(top.error());
  if (*top != window) {
    // A child of the root: its place is on the screen.
    const auto frame = geometry_of(use, *top);
    if (!frame) return std::unexpected(frame.error());
    return Rect{frame->x, frame->y,
                frame->x + static_cast<std::int32_t>(frame->width + 2 * frame->border),
                frame->y + static_cast<std::int32_t>(frame->height + 2 * frame->border)};
  }
  // Nothing framed it: its border is on the screen too (fluxbox's toolbar has one).
  const auto outer = geometry_of(use, window);
  if (!outer) return std::unexpected(outer.error());
  const auto inner = client_rect(use, window);
  if (!inner) return inner;
  const auto border = static_cast<std::int32_t>(outer->border);
  const Rect rect{inner->left - border, inner->top - border, inner->right + border,
                  inner->bottom + border};
  const auto frame = current_frame_extents(use, window);
  if (!frame) return std::unexpected(frame.error());
  return *frame ? grow(rect, **frame) : rect;
}

bool encloses(const Rect& outer, const Rect& inner) {
  return !inner.empty() && outer.left <= inner.left && outer.top <= inner.top &&
         outer.right >= inner.right && outer.bottom >= inner.bottom;
}

// What a client is to the layer.
enum class Role {
  other,
  desktop_child,    // parented to the modelled WorkerW
  kept_on_desktop,  // one of ours, top-level, kept at the bottom among the desktop windows
  foreign_desktop,  // another program's desktop window (a file manager drawing the icons)
};

// Our desktop windows are all of the desktop type: most clients take one read.
Result<Role> role_of(Use& use, XId window) {
  const auto type = read_u32_property(use, window, AtomName::net_wm_window_type);
  if (!type) return std::unexpected(type.error());
  if (!contains(*type, use.connection().atom(AtomName::net_wm_window_type_desktop))) {
    return Role::other;
  }
  const auto child = is_desktop_child(use, window);
  if (!child) return std::unexpected(child.error());
  if (*child) return Role::desktop_child;
  const auto own = read_u32_property(use, window, AtomName::desktop_window);
  if (!own) return std::unexpected(own.error());
  return own->empty() ? Role::foreign_desktop : Role::kept_on_desktop;
}

struct Placed {
  XId window = 0;
  Rect rect;
};

// The desktop as the layer models it, from one reading of the stack. Another program's desktop
// window that encloses one of our windows on the desktop lies under the wallpaper: it is listed
// under the modelled desktop shell and draws no icons (the wallpaper covers them).
struct Desktop {
  std::vector<XId> stack;       // every client, top first
  std::vector<XId> top_level;   // the clients above the modelled desktop shell, top first
  std::vector<XId> children;    // the WorkerW's children, top first
  std::vector<XId> under;       // other programs' desktop windows under the wallpaper
  std::vector<XId> icon_hosts;  // other programs' desktop windows that draw the icons
  std::vector<Placed> ours;     // the WorkerW's children and the windows kept on the desktop,
                                // while another program's desktop window may lie over them
  std::vector<Placed> foreign;  // every other program's desktop window, top first
};

// Hears of the window being mapped, so that settle can put back what mapping undid.
void watch(Use& use, XId window) {
  XSelectInput(use.display(), window, StructureNotifyMask);
}

// Clients that go away meanwhile are left out. Our windows count from the moment we put them on
// the desktop, before the window manager lists them. Where places matter (another program's
// desktop window is there to lie over ours), they are read; otherwise they are not. Another
// program's desktop window that our window could not be put back above stays where it is, and
// hides ours as any window there would.
Result<Desktop> read_desktop(Use& use, const DesktopMemory& memory) {
  auto stack = stacking(use, memory);
  if (!stack) return std::unexpected(stack.error());
  Desktop desktop;
  std::vector<std::pair<XId, Role>> roles;
  std::vector<XId> ours;
  for (auto it = stack->rbegin(); it != stack->rend(); ++it) {
    const auto role = role_of(use, *it);
    if (!role) continue;
    desktop.stack.push_back(*it);
    roles.emplace_back(*it, *role);
    if (*role == Role::other) continue;
    if (*role != Role::foreign_desktop) {
      ours.push_back(*it);
    } else if (const auto rect = on_screen_rect(use, *it)) {
      desktop.foreign.push_back({*it, *rect});
    }
  }
  for (const XId window : memory.on_desktop) {
    if (!contains(ours, window)) ours.push_back(window);
  }
  if (!desktop.foreign.empty()) {
    for (const XId window : ours) {
      if (const auto rect = on_screen_rect(use, window)) desktop.ours.push_back({window, *rect});
    }
  }
  for (const Placed& window : desktop.foreign) {
    const bool over_ours = std::ranges::any_of(
        desktop.ours, [&](const Placed& own) { return encloses(window.rect, own.rect); });
    const bool stays_over = std::ranges::any_of(memory.restacking, [&](const auto& entry) {
      return entry.second.given_up && entry.second.over == window.window;
    });
    if (!over_ours) {
      desktop.icon_hosts.push_back(window.window);
    } else if (!stays_over) {
      desktop.under.push_back(window.window);
    }
  }
  for (const auto& [window, role] : roles) {
    if (role == Role::desktop_child) {
      desktop.children.push_back(window);
    } else if (!contains(desktop.under, window)) {
      desktop.top_level.push_back(window);
    }
  }
  return desktop;
}

// Whether a window manager that runs has `window` in its hands: mapping, stacking and input go
// through it then.
Result<bool> managed(Use& use, XId window) {
  const auto runs = window_manager_runs(use);
  if (!runs) return std::unexpected(runs.error());
  if (!*runs) return false;
  XWindowAttributes attributes{};
  const Status read = XGetWindowAttributes(use.display(), window, &attributes);
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  if (read == 0) return fail("cannot read the window's attributes");
  return attributes.override_redirect == False;
}

// Puts `window` right above `sibling`: through the window manager for a window it manages (as a
// pager asks, once with the sibling and once without it: KWin ignores the first while an
// ordinary window lies over the sibling, and the second puts a desktop window on top of the
// desktop windows), directly for one outside its hands. A window the window manager has yet to
// manage is left to the moment it is mapped: false then.
Result<bool> restack_above(Use& use, XId window, XId sibling) {
  const auto through_manager = managed(use, window);
  if (!through_manager) return std::unexpected(through_manager.error());
  if (*through_manager) {
    // The window manager maps the windows it manages.
    XWindowAttributes attributes{};
    const Status read = XGetWindowAttributes(use.display(), window, &attributes);
    if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
    if (read == 0) return fail("cannot read the window's attributes");
    if (attributes.map_state == IsUnmapped) return false;
    for (const XId relative_to : {sibling, XId{0}}) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = use.connection().atom(AtomName::net_restack_window);
      event.xclient.format = 32;
      event.xclient.data.l[0] = kSourcePager;
      event.xclient.data.l[1] = static_cast<long>(relative_to);
      event.xclient.data.l[2] = Above;
      XSendEvent(use.display(), use.connection().root(), False,
                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
  } else {
    // Siblings in the root: the other window's frame, if a window manager put it in one.
    const auto top = top_of(use, sibling);
    if (!top) return std::unexpected(top.error());
    XWindowChanges changes{};
    changes.sibling = *top;
    changes.stack_mode = Above;
    XConfigureWindow(use.display(), window, CWSibling | CWStackMode, &changes);
  }
  if (auto ok = use.sync(); !ok) return std::unexpected(ok.error());
  return true;
}

// Puts one of our windows at the bottom of the stack, among the desktop windows: right above the
// topmost window of another program's desktop that encloses it (a file manager's opaque desktop,
// which would hide it), otherwise under every window.
Result<> lower_onto_desktop(Use& use, XId window, DesktopMemory& memory) {
  const auto desktop = read_desktop(use, memory);
  if (!desktop) return std::unexpected(desktop.error());
  const auto own = std::ranges::find(desktop->ours, window, &Placed::window);
  const auto covering = own == desktop->ours.end()
                            ? desktop->foreign.end()
                            : std::ranges::find_if(desktop->foreign, [&](const Placed& other) {
                                return encloses(other.rect, own->rect);
                              });
  if (covering == desktop->foreign.end()) {
    XLowerWindow(use.display(), window);
    return use.sync();
  }
  const auto restacked = restack_above(use, window, covering->window);
  if (!restacked) return std::unexpected(restacked.error());
  return {};
}

// Asks a compositing manager to keep compositing the window: one outside a window manager's
// hands as large as the screen is taken for a full-screen game and shown uncomposited (xfwm4
// does so by default), when it hides every window above it.
constexpr long kBypassCompositorNever = 2;
void keep_composited(Use& use, XId window) {
  set_u32_property(use, window, AtomName::net_wm_bypass_compositor, XA_CARDINAL,
                   {kBypassCompositorNever});
}

// How long a window manager has to carry out a request to put our window back above another
// program's desktop window before the layer takes the window out of its hands.
constexpr std::chrono::seconds kManagerLeeway{2};

// Takes a shown window of ours out of the window manager's hands: withdrawn, it is shown again
// as a window no window manager manages (override-redirect takes effect only at a map). Waits,
// within the leeway, for the window manager to let go of it first.
Result<> release_from_manager(Use& use, XId window) {
  Display* display = use.display();
  XSelectInput(display, window, StructureNotifyMask | PropertyChangeMask);
  XWithdrawWindow(display, window, DefaultScreen(display));
  if (auto ok = use.sync(); !ok) return ok;
  const auto deadline = std::chrono::steady_clock::now() + kManagerLeeway;
  while (true) {
    const auto state = wm_state(use, window);
    const auto tree = query_tree(use, window);
    if (!state || !tree) return fail("the window went away");
    const bool let_go =
        (!*state || **state == kWithdrawnState) && tree->parent == use.connection().root();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (let_go || left <= std::chrono::milliseconds::zero()) break;
    // The window manager's answer (a reparenting, a property) wakes the wait; the events stay
    // queued for the event handler, at the end of this use.
    pollfd ready{ConnectionNumber(display), POLLIN, 0};
    poll(&ready, 1, static_cast<int>(left.count()));
    XEventsQueued(display, QueuedAfterReading);
  }
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
  keep_composited(use, window);
  // From the bottom: the layer's next restack moves it, and a compositing manager hears where
  // to (a restack that moves nothing is told to no one, and xfwm4's compositor may hold it
  // elsewhere after the window manager let go of it).
  XLowerWindow(display, window);
  watch(use, window);
  XMapWindow(display, window);
  return use.sync();
}

// Puts back the windows of ours that another program's desktop window has come over (a click on
// a file manager's desktop raises it), and says once when one lies right above such a window.
// A window manager that does not carry that out within its leeway (marco keeps a desktop window
// it raised above ours) loses our window: it is shown again outside its hands and put back
// directly. One that still cannot be put back counts as hidden, said once. Windows not in the
// stack yet are put in place when mapped. Our windows outside any window manager's hands are
// kept under every other window (a window manager may lower its own windows under them).
void keep_above_desktop_windows(Use& use, const Desktop& desktop, DesktopMemory& memory) {
  const auto height = [&](XId window) { return std::ranges::find(desktop.stack, window); };
  const auto now = std::chrono::steady_clock::now();
  for (const Placed& own : desktop.ours) {
    if (height(own.window) == desktop.stack.end()) continue;
    const auto enclosing = [&](const Placed& other) { return encloses(other.rect, own.rect); };
    const auto over = std::ranges::find_if(desktop.foreign, [&](const Placed& other) {
      return enclosing(other) && height(other.window) < height(own.window);
    });
    if (over == desktop.foreign.end()) {
      memory.restacking.erase(own.window);
      const auto under = std::ranges::find_if(desktop.foreign, enclosing);
      if (under != desktop.foreign.end() && memory.announced.insert(under->window).second) {
        write_diagnostic("[wallpaper] a desktop window of another program (\"" +
                         read_class(use, under->window).value_or("") +
                         "\") covers the screen; the wallpaper goes right above it, over its "
                         "desktop icons");
      }
      continue;
    }
    auto [entry, fresh] = memory.restacking.try_emplace(
        own.window, DesktopMemory::Restack{.over = over->window, .asked = now});
    DesktopMemory::Restack& restack = entry->second;
    if (fresh || restack.given_up || now - restack.asked < kManagerLeeway) {
      (void)lower_onto_desktop(use, own.window, memory);
      continue;
    }
    if (!restack.released && managed(use, own.window).value_or(false)) {
      restack.released = true;
      restack.asked = now;
      memory.released.insert(own.window);
      (void)release_from_manager(use, own.window);
      continue;
    }
    restack.given_up = true;
    if (memory.stays_above.insert(over->window).second) {
      write_diagnostic("[wallpaper] a desktop window of another program (\"" +
                       read_class(use, over->window).value_or("") +
                       "\") stays above the wallpaper, which counts as covered while it does");
    }
    (void)lower_onto_desktop(use, own.window, memory);
  }
  // Our windows outside a window manager's hands at the bottom: only other programs' desktop
  // windows and windows of ours may lie under them.
  const auto desktop_window = [&](XId window) {
    return memory.on_desktop.contains(window) ||
           std::ranges::find(desktop.foreign, window, &Placed::window) != desktop.foreign.end();
  };
  for (auto it = desktop.stack.begin(); it != desktop.stack.end(); ++it) {
    if (!memory.on_desktop.contains(*it) || memory.restacking.contains(*it)) continue;
    if (std::all_of(std::next(it), desktop.stack.end(), desktop_window)) continue;
    if (!managed(use, *it).value_or(true)) (void)lower_onto_desktop(use, *it, memory);
  }
}

Result<> set_click_through(Use& use, XId window, bool through);

// Whether the window manager that runs keeps desktop-type windows as such: one that does not
// list the type (i3) makes such a window an ordinary one, on top of the others.
Result<bool> manager_keeps_desktop_windows(Use& use) {
  const auto supported = read_u32_property(use, use.connection().root(), AtomName::net_supported);
  if (!supported) return std::unexpected(supported.error());
  return contains(*supported, use.connection().atom(AtomName::net_wm_window_type_desktop));
}

// Keeps our window on the desktop out of the hands of a window manager that would not keep it
// there (override-redirect: never framed, moved, raised or focused by it), or that did not keep
// it in its place before. Such a window lies where we stack it, and its own input region is the
// whole of it on the screen. It takes effect at the window's next map, so it is chosen only
// while the window is not shown.
Result<> choose_manager(Use& use, XId window, const DesktopMemory& memory) {
  XWindowAttributes attributes{};
  const Status read = XGetWindowAttributes(use.display(), window, &attributes);
  if (auto ok = use.errors(); !ok) return ok;
  if (read == 0) return fail("cannot read the window's attributes");
  if (attributes.map_state != IsUnmapped) return {};
  bool outside = memory.released.contains(window);
  const auto runs = window_manager_runs(use);
  if (!runs) return std::unexpected(runs.error());
  if (*runs && !outside) {
    const auto keeps = manager_keeps_desktop_windows(use);
    if (!keeps) return std::unexpected(keeps.error());
    outside = !*keeps;
  }
  if ((attributes.override_redirect != False) == outside) return {};
  XSetWindowAttributes changed{};
  changed.override_redirect = outside ? True : False;
  XChangeWindowAttributes(use.display(), window, CWOverrideRedirect, &changed);
  if (outside) keep_composited(use, window);
  return use.sync();
}

Result<> make_desktop_child(Use& use, XId window, DesktopMemory& memory) {
  const XConnection& x = use.connection();
  watch(use, window);
  memory.on_desktop.insert(window);
  XDeleteProperty(use.display(), window, x.atom(AtomName::desktop_window));
  set_u32_property(use, window, AtomName::desktop_child, XA_CARDINAL, {1});
  set_u32_property(use, window, AtomName::net_wm_window_type, XA_ATOM,
                   {static_cast<long>(x.atom(AtomName::net_wm_window_type_desktop))});
  if (auto ok = use.sync(); !ok) return ok;
  if (auto ok =
          change_states(use, window, true,
                        {AtomName::net_wm_state_below, AtomName::net_wm_state_sticky,
                         AtomName::net_wm_state_skip_taskbar, AtomName::net_wm_state_skip_pager});
      !ok) {
    return ok;
  }
  if (auto ok = lower_onto_desktop(use, window, memory); !ok) return ok;
  // Behind the icon view, clicks and pointer moves go to the desktop, not to the window.
  return set_click_through(use, window, true);
}

// A window of the desktop type, of ours: window managers keep it under every other window
// (panels and ordinary windows alike) whatever has focus, where an ordinary undecorated window
// as large as the monitor is taken for a full-screen one and put above them.
void mark_kept_on_desktop(Use& use, XId window) {
  const XConnection& x = use.connection();
  set_u32_property(use, window, AtomName::desktop_window, XA_CARDINAL, {1});
  set_u32_property(use, window, AtomName::net_wm_window_type, XA_ATOM,
                   {static_cast<long>(x.atom(AtomName::net_wm_window_type_desktop))});
}

// Out of the WorkerW, the window stays a desktop window of ours: its type is not changed under a
// window manager that has it mapped, which would take it for an ordinary window from then on.
Result<> make_top_level(Use& use, XId window) {
  const auto child = is_desktop_child(use, window);
  if (!child) return std::unexpected(child.error());
  if (!*child) return {};
  XDeleteProperty(use.display(), window, use.connection().atom(AtomName::desktop_child));
  mark_kept_on_desktop(use, window);
  if (auto ok = use.sync(); !ok) return ok;
  return set_click_through(use, window, false);
}

Result<bool> input_shape_empty(Use& use, XId window) {
  if (!use.connection().has_shape()) return false;
  int count = 0;
  int ordering = 0;
  std::unique_ptr<XRectangle, ShapeRectsDeleter> rects(
      XShapeGetRectangles(use.display(), window, ShapeInput, &count, &ordering));
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  return count == 0;
}

Result<> set_click_through(Use& use, XId window, bool through) {
  if (!use.connection().has_shape()) return fail("the X server has no SHAPE extension");
  // The frame a window manager wraps the window in takes clicks of its own, unless the window
  // manager gives it the window's input region (fluxbox and IceWM give a desktop window's frame
  // the whole screen): the frame takes the window's region too.
  const auto top = top_of(use, window);
  if (!top) return std::unexpected(top.error());
  std::vector<XId> shaped{window};
  if (*top != window) shaped.push_back(*top);
  for (const XId each : shaped) {
    if (through) {
      XShapeCombineRectangles(use.display(), each, ShapeInput, 0, 0, nullptr, 0, ShapeSet,
                              Unsorted);
    } else {
      XShapeCombineMask(use.display(), each, ShapeInput, 0, 0, 0, ShapeSet);
    }
  }
  return use.sync();
}

Result<> set_no_activate(Use& use, XId window, bool no_activate) {
  std::unique_ptr<XWMHints, XFreeDeleter> hints(XGetWMHints(use.display(), window));
  if (auto ok = use.errors(); !ok) return ok;
  XWMHints changed = hints ? *hints : XWMHints{};
  changed.flags |= InputHint;
  changed.input = no_activate ? False : True;
  XSetWMHints(use.display(), window, &changed);
  return use.sync();
}

Result<bool> takes_no_focus(Use& use, XId window) {
  std::unique_ptr<XWMHints, XFreeDeleter> hints(XGetWMHints(use.display(), window));
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  return hints && (hints->flags & InputHint) != 0 && hints->input == False;
}

}  // namespace

Result<std::unique_ptr<X11Desktop>> X11Desktop::open() {
  auto connection = XConnection::open();
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<X11Desktop>(Key{}, std::move(*connection));
}

X11Desktop::X11Desktop(Key, std::unique_ptr<XConnection> connection)
    : connection_(std::move(connection)) {
  connection_->on_event([this](Use& use, const XEvent& event) { settle(use, event); });
}

void X11Desktop::settle(Use& use, const XEvent& event) {
  if (event.type == DestroyNotify) {
    memory_.kept_below.erase(event.xdestroywindow.window);
    memory_.on_desktop.erase(event.xdestroywindow.window);
    memory_.restacking.erase(event.xdestroywindow.window);
    memory_.released.erase(event.xdestroywindow.window);
    return;
  }
  if (event.type != MapNotify) return;
  const XId window = event.xmap.window;
  const bool below = memory_.kept_below.contains(window);
  if (!below && !is_desktop_child(use, window).value_or(false)) return;
  // A window manager puts a window it has just mapped on top of its layer, and a toolkit that
  // maps its window writes the window's states afresh.
  if (below) (void)change_states(use, window, true, {AtomName::net_wm_state_below});
  (void)lower_onto_desktop(use, window, memory_);
  // A window manager that frames a window reads its input shape only when told of a change:
  // told now, it gives the frame the window's empty one.
  if (!below) (void)set_click_through(use, window, true);
}

std::optional<WindowHandle> X11Desktop::handle_for_native(NativeWindow native) {
  const WindowHandle window{static_cast<std::uint64_t>(native)};
  if (!is_x_window(window)) return std::nullopt;
  return window;
}

Result<std::vector<WindowHandle>> X11Desktop::top_level_windows() {
  Use use(*connection_);
  const auto desktop = read_desktop(use, memory_);
  if (!desktop) return std::unexpected(desktop.error());
  // Every walk of a refresh comes here first.
  keep_above_desktop_windows(use, *desktop, memory_);
  std::vector<WindowHandle> windows;
  for (const XId window : desktop->top_level)
    windows.push_back(WindowHandle{window});
  windows.push_back(kProgmanHandle);
  windows.push_back(kWorkerHandle);
  for (const XId window : desktop->under)
    windows.push_back(WindowHandle{window});
  return windows;
}

Result<std::vector<WindowHandle>> X11Desktop::child_windows(WindowHandle parent) {
  if (parent != kProgmanHandle && parent != kWorkerHandle && !is_x_window(parent)) {
    return std::vector<WindowHandle>{};
  }
  Use use(*connection_);
  // Only another program's desktop window can hold an icon view: any other window is told apart
  // by its type alone, so that a search through every top-level window reads the desktop only
  // for the few that might.
  if (is_x_window(parent)) {
    const auto role = role_of(use, xid(parent));
    if (!role || *role != Role::foreign_desktop) return std::vector<WindowHandle>{};
  }
  const auto desktop = read_desktop(use, memory_);
  if (!desktop) return std::unexpected(desktop.error());
  std::vector<WindowHandle> windows;
  if (parent == kProgmanHandle) {
    if (desktop->icon_hosts.empty()) windows.push_back(kProgmanViewHandle);
  } else if (parent == kWorkerHandle) {
    for (const XId window : desktop->children)
      windows.push_back(WindowHandle{window});
  } else if (contains(desktop->icon_hosts, xid(parent))) {
    windows.push_back(host_view(xid(parent)));
  }
  return windows;
}

Result<std::string> X11Desktop::class_name(WindowHandle window) {
  if (window == kProgmanHandle) return std::string(win32::kProgman);
  if (window == kWorkerHandle) return std::string(win32::kWorkerW);
  if (window == kProgmanViewHandle || is_host_view(window)) return std::string(win32::kIconView);
  if (!is_x_window(window)) return fail("invalid window handle");
  Use use(*connection_);
  return read_class(use, xid(window));
}

Result<WindowHandle> X11Desktop::parent_of(WindowHandle window) {
  if (window == kProgmanHandle || window == kWorkerHandle) return kNoWindow;
  if (window == kProgmanViewHandle) return kProgmanHandle;
  if (is_host_view(window)) return WindowHandle{host_of_view(window)};
  if (!is_x_window(window)) return fail("invalid window handle");
  Use use(*connection_);
  const auto child = is_desktop_child(use, xid(window));
  if (!child) return std::unexpected(child.error());
  return *child ? kWorkerHandle : kNoWindow;
}

Result<std::intptr_t> X11Desktop::deliver_message(WindowHandle window, std::uint32_t,
                                                  std::uintptr_t, std::intptr_t,
                                                  std::chrono::milliseconds) {
  // The modelled WorkerW is always there, so Progman's answer to kSpawnWorker is immediate.
  if (window == kProgmanHandle) return 0;
  return fail("the window takes no window messages");
}

Result<> X11Desktop::reparent(WindowHandle child, WindowHandle new_parent) {
  if (!is_x_window(child)) return not_an_x_window();
  Use use(*connection_);
  if (auto ok = choose_manager(use, xid(child), memory_); !ok) return ok;
  if (new_parent == kWorkerHandle) return make_desktop_child(use, xid(child), memory_);
  if (new_parent == kNoWindow) return make_top_level(use, xid(child));
  return fail("a window goes only into the desktop's WorkerW or to the top level");
}

Result<std::uint32_t> X11Desktop::ex_style(WindowHandle window) {
  if (!is_x_window(window)) return 0u;
  Use use(*connection_);
  const XConnection& x = use.connection();
  const auto states = read_u32_property(use, xid(window), AtomName::net_wm_state);
  if (!states) return std::unexpected(states.error());
  const auto no_focus = takes_no_focus(use, xid(window));
  if (!no_focus) return std::unexpected(no_focus.error());
  const auto through = input_shape_empty(use, xid(window));
  if (!through) return std::unexpected(through.error());
  std::uint32_t style = 0;
  if (contains(*states, x.atom(AtomName::net_wm_state_skip_taskbar))) {
    style |= win32::kWsExToolWindow;
  }
  if (*no_focus) style |= win32::kWsExNoActivate;
  if (*through) style |= win32::kWsExTransparent;
  return style;
}

Result<> X11Desktop::set_ex_style(WindowHandle window, std::uint32_t style) {
  if (!is_x_window(window)) return not_an_x_window();
  const auto current = ex_style(window);
  if (!current) return std::unexpected(current.error());
  // Only what X can express changes; other bits are not kept.
  const std::uint32_t changed = *current ^ style;
  Use use(*connection_);
  const XId id = xid(window);
  if ((changed & win32::kWsExToolWindow) != 0) {
    const bool tool = (style & win32::kWsExToolWindow) != 0;
    if (auto ok =
            change_states(use, id, tool,
                          {AtomName::net_wm_state_skip_taskbar, AtomName::net_wm_state_skip_pager});
        !ok) {
      return ok;
    }
  }
  if ((changed & win32::kWsExNoActivate) != 0) {
    if (auto ok = set_no_activate(use, id, (style & win32::kWsExNoActivate) != 0); !ok) return ok;
  }
  if ((changed & win32::kWsExTransparent) != 0) {
    if (auto ok = set_click_through(use, id, (style & win32::kWsExTransparent) != 0); !ok) {
      return ok;
    }
  }
  return {};
}

Result<> X11Desktop::place(WindowHandle window, const Placement& placement) {
  if (!is_x_window(window)) return not_an_x_window();
  Use use(*connection_);
  const XId id = xid(window);
  if (placement.position || placement.size) {
    // The outer size: the frame's share is taken off the window's own size. With the default
    // gravity the window manager puts the frame's corner at the position asked for.
    const auto frame = current_frame_extents(use, id);
    if (!frame) return std::unexpected(frame.error());
    const Extents extents = frame->value_or(Extents{});
    XWindowChanges changes{};
    unsigned mask = 0;
    if (placement.position) {
      changes.x = placement.position->x;
      changes.y = placement.position->y;
      mask |= CWX | CWY;
    }
    if (placement.size) {
      changes.width = std::max<long>(1, placement.size->x - extents.left - extents.right);
      changes.height = std::max<long>(1, placement.size->y - extents.top - extents.bottom);
      mask |= CWWidth | CWHeight;
    }
    XConfigureWindow(use.display(), id, mask, &changes);
    if (auto ok = use.sync(); !ok) return ok;
  }
  if (placement.z_order == InsertAfter::bottom) {
    watch(use, id);
    memory_.kept_below.insert(id);
    memory_.on_desktop.insert(id);
    const auto role = role_of(use, id);
    if (!role) return std::unexpected(role.error());
    // Written once: every write would be news to the window manager.
    if (*role == Role::other || *role == Role::foreign_desktop) mark_kept_on_desktop(use, id);
    if (auto ok = lower_onto_desktop(use, id, memory_); !ok) return ok;
    return change_states(use, id, true, {AtomName::net_wm_state_below});
  }
  if (placement.z_order == InsertAfter::top) {
    memory_.kept_below.erase(id);
    XRaiseWindow(use.display(), id);
    return use.sync();
  }
  return {};
}

Result<> X11Desktop::set_shown(WindowHandle window, bool shown) {
  if (!is_x_window(window)) return not_an_x_window();
  Use use(*connection_);
  if (shown) {
    XMapWindow(use.display(), xid(window));
  } else {
    XWithdrawWindow(use.display(), xid(window), DefaultScreen(use.display()));
  }
  return use.sync();
}

Result<Rect> X11Desktop::window_rect(WindowHandle window) {
  Use use(*connection_);
  if (!is_x_window(window)) return root_rect(use);
  return on_screen_rect(use, xid(window));
}

Result<Point> X11Desktop::client_origin(WindowHandle window) {
  if (!is_x_window(window)) return Point{0, 0};
  Use use(*connection_);
  const auto rect = client_rect(use, xid(window));
  if (!rect) return std::unexpected(rect.error());
  return Point{rect->left, rect->top};
}

Result<bool> X11Desktop::visible(WindowHandle window) {
  if (!is_x_window(window)) return true;
  Use use(*connection_);
  const auto state = wm_state(use, xid(window));
  if (!state) return std::unexpected(state.error());
  if (*state) return **state == kNormalState || **state == kIconicState;
  XWindowAttributes attributes{};
  const Status read = XGetWindowAttributes(use.display(), xid(window), &attributes);
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  if (read == 0) return fail("cannot read the window's attributes");
  return attributes.map_state != IsUnmapped;
}

Result<bool> X11Desktop::iconic(WindowHandle window) {
  if (!is_x_window(window)) return false;
  Use use(*connection_);
  // Not WM_STATE: window managers put the windows of other workspaces in its iconic state too.
  const auto states = read_u32_property(use, xid(window), AtomName::net_wm_state);
  if (!states) return std::unexpected(states.error());
  return contains(*states, use.connection().atom(AtomName::net_wm_state_hidden));
}

Result<std::vector<Win32::MonitorEntry>> X11Desktop::monitors() {
  Use use(*connection_);
  const auto screen = root_rect(use);
  if (!screen) return std::unexpected(screen.error());
  const auto found = screen_monitors(use.display(), use.connection().root(), *screen);
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  std::vector<MonitorEntry> entries;
  // The whole screen, when it stands in for the monitors, has a handle of its own.
  for (const ScreenMonitor& monitor : found)
    entries.push_back(
        {MonitorHandle{monitor.name != 0 ? monitor.name : 1}, monitor.rect, monitor.primary});
  return entries;
}

Result<std::uint32_t> X11Desktop::cloaked(WindowHandle window) {
  if (!is_x_window(window)) return 0u;
  Use use(*connection_);
  const auto desktop = read_u32_property(use, xid(window), AtomName::net_wm_desktop);
  if (!desktop) return std::unexpected(desktop.error());
  const auto current =
      read_u32_property(use, use.connection().root(), AtomName::net_current_desktop);
  if (!current) return std::unexpected(current.error());
  if (desktop->empty() || current->empty()) return 0u;
  const XId on = desktop->front();
  return on != kAllDesktops && on != current->front() ? win32::kDwmCloakedShell : 0u;
}

Result<Rect> X11Desktop::frame_bounds(WindowHandle window) {
  if (!is_x_window(window)) return std::unexpected(not_an_x_window().error());
  Use use(*connection_);
  const auto frame = frame_extents(use, xid(window));
  if (!frame) return std::unexpected(frame.error());
  if (!*frame) return fail("the window manager gives the window no frame extents");
  return on_screen_rect(use, xid(window));
}

}  // namespace orvelle::platform::x11
