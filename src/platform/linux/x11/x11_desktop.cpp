/*
 * Models a Windows-style desktop shell (Progman, WorkerW and an icon view) on an X11 display
 * through EWMH and ICCCM hints, so that callers written against Win32-shaped window calls can run
 * on X. Real X windows keep their X ids as handles, while the modelled shell windows and the icon
 * views of real desktop-type windows get handles above bit 32. Putting a window under WorkerW does
 * not reparent it in X: it marks the window with the desktop_child property and makes it a below,
 * sticky, click-through desktop-type window, and parent_of and child_windows read that mark back.
 * Most methods open a Use on the connection for their requests, and settle runs on the events the
 * connection delivers, lowering mapped windows that must stay at the bottom.
 */
#include "platform/linux/x11/x11_desktop.h"

#include "platform/linux/x11/monitors.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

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
// Progman and WorkerW are listed by top_level_windows, and Progman's view appears only while no
// real desktop-type window draws the icons.
constexpr WindowHandle kProgmanHandle{kModelled | 1};
constexpr WindowHandle kWorkerHandle{kModelled | 2};
constexpr WindowHandle kProgmanViewHandle{kModelled | 3};
// The icon view inside a real desktop-type window: this bit with the window's id.
constexpr std::uint64_t kHostViewBit = std::uint64_t{2} << 32;

// ICCCM WM_STATE values; state 2 is not used here.
constexpr long kWithdrawnState = 0;
constexpr long kNormalState = 1;
constexpr long kIconicState = 3;
// The _NET_WM_DESKTOP value for a window shown on every workspace.
constexpr unsigned long kAllDesktops = 0xFFFFFFFF;
// _NET_WM_STATE client message actions, and the source indication that marks the request as coming
// from a normal application.
constexpr long kNetWmStateRemove = 0;
constexpr long kNetWmStateAdd = 1;
constexpr long kSourceApplication = 1;

// Lets unique_ptr release memory that Xlib allocated, such as the XWMHints from XGetWMHints.
struct XFreeDeleter {
  void operator()(void* data) const { XFree(data); }
};
struct ShapeRectsDeleter {
  void operator()(XRectangle* rects) const { XFree(rects); }
};

// Zero and every handle at or above 2^32 are rejected, so kProgmanHandle (2^32 | 1) and every host
// view fail this test.
bool is_x_window(WindowHandle window) {
  const auto value = static_cast<std::uint64_t>(window);
  return value != 0 && value < kModelled;
}
// Callers check is_x_window first, because the cast keeps only the X id.
XId xid(WindowHandle window) {
  return static_cast<XId>(window);
}
// For example, host 0x2a00005 gives 0x2'0000'0000 | 0x2a00005 = 0x2'02a0'0005.
WindowHandle host_view(XId host) {
  return WindowHandle{kHostViewBit | host};
}
// The bits above the low 32 must be exactly bit 33, so the modelled handles, which carry bit 32,
// never count as host views.
bool is_host_view(WindowHandle window) {
  return (static_cast<std::uint64_t>(window) & ~std::uint64_t{0xFFFFFFFF}) == kHostViewBit;
}
// Recovers the host's X id from the low 32 bits, reversing host_view.
XId host_of_view(WindowHandle window) {
  return static_cast<XId>(static_cast<std::uint64_t>(window) & 0xFFFFFFFF);
}

// The shared failure for calls that need a real X window but were given a modelled handle.
Result<> not_an_x_window() {
  return fail("the desktop shell's windows are modelled, not X windows");
}

bool contains(const std::vector<XId>& items, XId item) {
  return std::ranges::find(items, item) != items.end();
}

// The clients from the bottom of the stack to its top.
Result<std::vector<XId>> stacking(Use& use) {
  // Read from the root window, where the window manager keeps the list.
  return read_u32_property(use, use.connection().root(), AtomName::net_client_list_stacking);
}

// Any item in the desktop_child property marks the window, and an empty read counts as unmarked.
Result<bool> is_desktop_child(Use& use, XId window) {
  const auto mark = read_u32_property(use, window, AtomName::desktop_child);
  if (!mark) return std::unexpected(mark.error());
  return !mark->empty();
}

// A desktop-type window that is not one of ours: it draws the icons.
Result<bool> is_icon_host(Use& use, XId window) {
  // The type must include the desktop type, and windows this code marked as desktop children are
  // excluded so that they are not taken for the icon host.
  const auto type = read_u32_property(use, window, AtomName::net_wm_window_type);
  if (!type) return std::unexpected(type.error());
  if (!contains(*type, use.connection().atom(AtomName::net_wm_window_type_desktop))) return false;
  const auto child = is_desktop_child(use, window);
  if (!child) return child;
  return !*child;
}

// The clients, topmost first, that are (or are not) children of the modelled WorkerW. Clients
// that go away meanwhile are left out.
Result<std::vector<XId>> clients(Use& use, bool desktop_children) {
  // _NET_CLIENT_LIST_STACKING lists the clients bottom first, so walking it in reverse gives
  // topmost first.
  const auto stack = stacking(use);
  if (!stack) return std::unexpected(stack.error());
  std::vector<XId> picked;
  for (auto it = stack->rbegin(); it != stack->rend(); ++it) {
    const auto child = is_desktop_child(use, *it);
    // A failed read, such as for a window destroyed since the list was taken, skips that window
    // instead of failing the whole list.
    if (child && *child == desktop_children) picked.push_back(*it);
  }
  return picked;
}

// A window whose type cannot be read counts as no host, so one broken client does not fail the
// check.
Result<bool> has_icon_host(Use& use) {
  const auto top_level = clients(use, false);
  if (!top_level) return std::unexpected(top_level.error());
  return std::ranges::any_of(*top_level,
                             [&](XId window) { return is_icon_host(use, window).value_or(false); });
}

// The first item of WM_STATE, or none when the window manager has not managed the window.
Result<std::optional<long>> wm_state(Use& use, XId window) {
  // An empty property means that the window manager has never managed the window.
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
  // A window the manager manages is in a WM_STATE other than Withdrawn, and it must be asked by
  // message, because a manager may overwrite a property that a client writes itself.
  if (managed->has_value() && **managed != kWithdrawnState) {
    for (const AtomName name : names) {
      // Each atom goes in its own message, with the second property slot (l[2]) left zero, and the
      // message is sent to the root as EWMH requires.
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
  // An unmanaged window's manager reads _NET_WM_STATE when it maps the window, so editing the
  // property directly is enough.
  const auto current = read_u32_property(use, window, AtomName::net_wm_state);
  if (!current) return std::unexpected(current.error());
  std::vector<XId> states = *current;
  for (const AtomName name : names) {
    const XId atom = x.atom(name);
    // Erasing before appending keeps each atom once: with {A, B}, adding B gives {A, B} and
    // removing B gives {A}.
    std::erase(states, atom);
    if (add) states.push_back(atom);
  }
  // Xlib takes format-32 property data as an array of long, so the 32-bit items are widened first.
  std::vector<long> items(states.begin(), states.end());
  XChangeProperty(use.display(), window, x.atom(AtomName::net_wm_state), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(items.data()),
                  static_cast<int>(items.size()));
  return use.sync();
}

// Writes the items as a format-32 property without syncing, so callers sync afterwards to send the
// request and collect any error.
void set_u32_property(Use& use, XId window, AtomName property, XId type,
                      std::initializer_list<long> items) {
  XChangeProperty(use.display(), window, use.connection().atom(property), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(std::data(items)),
                  static_cast<int>(items.size()));
}

// The window's own rectangle (inside any frame) in root coordinates.
Result<Rect> client_rect(Use& use, XId window) {
  ::Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  // XGetGeometry gives the position relative to the parent, which is often the window manager's
  // frame, so only the size is kept from it.
  const Status geometry =
      XGetGeometry(use.display(), window, &root, &x, &y, &width, &height, &border, &depth);
  // X errors are checked before the status, because a BadWindow error also leaves the status zero.
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  if (geometry == 0) return fail("cannot read the window's geometry");
  ::Window child = 0;
  // Translating the window's own (0, 0) into root coordinates gives its position on the screen,
  // whatever frames are above it.
  const Bool translated =
      XTranslateCoordinates(use.display(), window, use.connection().root(), 0, 0, &x, &y, &child);
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  if (translated == False) return fail("the window is on another screen");
  // Right and bottom are exclusive: x 10 and width 100 give left 10 and right 110.
  return Rect{x, y, x + static_cast<std::int32_t>(width), y + static_cast<std::int32_t>(height)};
}

// The sides in the order that _NET_FRAME_EXTENTS stores them: left, right, top, bottom.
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
  // A property with fewer than four items is treated as no frame information.
  if (items->size() < 4) return std::optional<Extents>{};
  const auto& e = *items;
  return std::optional<Extents>(Extents{static_cast<long>(e[0]), static_cast<long>(e[1]),
                                        static_cast<long>(e[2]), static_cast<long>(e[3])});
}

// For example, rect {10, 40, 110, 140} with frame left 2, right 2, top 30, bottom 2 gives {8, 10,
// 112, 142}.
Rect grow(const Rect& rect, const Extents& frame) {
  return {rect.left - static_cast<std::int32_t>(frame.left),
          rect.top - static_cast<std::int32_t>(frame.top),
          rect.right + static_cast<std::int32_t>(frame.right),
          rect.bottom + static_cast<std::int32_t>(frame.bottom)};
}

Result<Rect> root_rect(Use& use) {
  return client_rect(use, use.connection().root());
}

// Hears of the window being mapped, so that settle can put back what mapping undid.
void watch(Use& use, XId window) {
  // XSelectInput replaces this client's event mask on the window, and StructureNotifyMask brings
  // both the MapNotify and the DestroyNotify events that settle handles.
  XSelectInput(use.display(), window, StructureNotifyMask);
}

Result<> set_click_through(Use& use, XId window, bool through);

// The window is watched before its properties change, so a map that happens meanwhile still
// reaches settle. The properties are synced before change_states so that X errors from writing
// them are reported here. Without SHAPE the final step fails after the other changes have already
// been made.
Result<> make_desktop_child(Use& use, XId window) {
  const XConnection& x = use.connection();
  watch(use, window);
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
  XLowerWindow(use.display(), window);
  if (auto ok = use.sync(); !ok) return ok;
  // Behind the icon view, clicks and pointer moves go to the desktop, not to the window.
  return set_click_through(use, window, true);
}

// A window that is not a desktop child is left untouched.
Result<> make_top_level(Use& use, XId window) {
  const auto child = is_desktop_child(use, window);
  if (!child) return std::unexpected(child.error());
  if (!*child) return {};
  const XConnection& x = use.connection();
  XDeleteProperty(use.display(), window, x.atom(AtomName::desktop_child));
  set_u32_property(use, window, AtomName::net_wm_window_type, XA_ATOM,
                   {static_cast<long>(x.atom(AtomName::net_wm_window_type_normal))});
  // Motif hints: only the decorations field is given, and it asks for none.
  constexpr long kDecorationsFlag = 1L << 1;
  // The property type is the Motif hints atom itself, and the five items are flags, functions,
  // decorations, input mode and status.
  set_u32_property(use, window, AtomName::motif_wm_hints, x.atom(AtomName::motif_wm_hints),
                   {kDecorationsFlag, 0, 0, 0, 0});
  if (auto ok = use.sync(); !ok) return ok;
  return set_click_through(use, window, false);
}

// Without SHAPE, no window can be click-through, so the answer is false.
Result<bool> input_shape_empty(Use& use, XId window) {
  if (!use.connection().has_shape()) return false;
  int count = 0;
  int ordering = 0;
  std::unique_ptr<XRectangle, ShapeRectsDeleter> rects(
      XShapeGetRectangles(use.display(), window, ShapeInput, &count, &ordering));
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  // No input rectangles means that pointer events pass through the window.
  return count == 0;
}

Result<> set_click_through(Use& use, XId window, bool through) {
  if (!use.connection().has_shape()) return fail("the X server has no SHAPE extension");
  if (through) {
    // Setting the input shape to zero rectangles empties it.
    XShapeCombineRectangles(use.display(), window, ShapeInput, 0, 0, nullptr, 0, ShapeSet,
                            Unsorted);
  } else {
    // A mask of None removes the input shape, so the window takes input over its whole area again.
    XShapeCombineMask(use.display(), window, ShapeInput, 0, 0, 0, ShapeSet);
  }
  return use.sync();
}

// The window's other hints are kept, and a window with no hints starts from a zeroed set.
Result<> set_no_activate(Use& use, XId window, bool no_activate) {
  std::unique_ptr<XWMHints, XFreeDeleter> hints(XGetWMHints(use.display(), window));
  if (auto ok = use.errors(); !ok) return ok;
  XWMHints changed = hints ? *hints : XWMHints{};
  changed.flags |= InputHint;
  // Under ICCCM, input False asks the window manager not to give the window focus.
  changed.input = no_activate ? False : True;
  XSetWMHints(use.display(), window, &changed);
  return use.sync();
}

// Only an explicit input False counts, so a window without hints is taken to accept focus.
Result<bool> takes_no_focus(Use& use, XId window) {
  std::unique_ptr<XWMHints, XFreeDeleter> hints(XGetWMHints(use.display(), window));
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  return hints && (hints->flags & InputHint) != 0 && hints->input == False;
}

}  // namespace

// Fails when the X connection cannot be opened.
Result<std::unique_ptr<X11Desktop>> X11Desktop::open() {
  auto connection = XConnection::open();
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<X11Desktop>(Key{}, std::move(*connection));
}

// The callback captures this, and connection_ is a member destroyed with the desktop.
X11Desktop::X11Desktop(Key, std::unique_ptr<XConnection> connection)
    : connection_(std::move(connection)) {
  connection_->on_event([this](Use& use, const XEvent& event) { settle(use, event); });
}

// Drops destroyed windows from kept_below_ and handles only MapNotify after that.
void X11Desktop::settle(Use& use, const XEvent& event) {
  if (event.type == DestroyNotify) {
    kept_below_.erase(event.xdestroywindow.window);
    return;
  }
  if (event.type != MapNotify) return;
  const XId window = event.xmap.window;
  const bool below = kept_below_.contains(window);
  // A window whose mark cannot be read is treated as unmarked and left alone.
  if (!below && !is_desktop_child(use, window).value_or(false)) return;
  // A window manager puts a window it has just mapped on top of its layer, and a toolkit that
  // maps its window writes the window's states afresh.
  if (below) (void)change_states(use, window, true, {AtomName::net_wm_state_below});
  XLowerWindow(use.display(), window);
  (void)use.sync();
  // A window manager that frames a window reads its input shape only when told of a change:
  // told now, it gives the frame the window's empty one.
  if (!below) (void)set_click_through(use, window, true);
}

// Only values in the X id range are accepted, so no native value can alias a modelled handle.
std::optional<WindowHandle> X11Desktop::handle_for_native(NativeWindow native) {
  const WindowHandle window{static_cast<std::uint64_t>(native)};
  if (!is_x_window(window)) return std::nullopt;
  return window;
}

// Real clients come topmost first, followed by the modelled Progman and WorkerW, which are never X
// clients.
Result<std::vector<WindowHandle>> X11Desktop::top_level_windows() {
  Use use(*connection_);
  const auto top_level = clients(use, false);
  if (!top_level) return std::unexpected(top_level.error());
  std::vector<WindowHandle> windows;
  for (const XId window : *top_level)
    windows.push_back(WindowHandle{window});
  windows.push_back(kProgmanHandle);
  windows.push_back(kWorkerHandle);
  return windows;
}

Result<std::vector<WindowHandle>> X11Desktop::child_windows(WindowHandle parent) {
  Use use(*connection_);
  // Progman holds its own icon view only while no real desktop-type window draws the icons.
  if (parent == kProgmanHandle) {
    const auto hosted_elsewhere = has_icon_host(use);
    if (!hosted_elsewhere) return std::unexpected(hosted_elsewhere.error());
    if (*hosted_elsewhere) return std::vector<WindowHandle>{};
    return std::vector<WindowHandle>{kProgmanViewHandle};
  }
  if (parent == kWorkerHandle) {
    const auto children = clients(use, true);
    if (!children) return std::unexpected(children.error());
    std::vector<WindowHandle> windows;
    for (const XId window : *children)
      windows.push_back(WindowHandle{window});
    return windows;
  }
  // Modelled views and handles outside the X range have no children.
  if (!is_x_window(parent)) return std::vector<WindowHandle>{};
  const auto host = is_icon_host(use, xid(parent));
  if (!host) return std::unexpected(host.error());
  if (!*host) return std::vector<WindowHandle>{};
  return std::vector<WindowHandle>{host_view(xid(parent))};
}

// The modelled windows answer with the Win32 class names, and real windows with their X class as
// read_class gives it.
Result<std::string> X11Desktop::class_name(WindowHandle window) {
  if (window == kProgmanHandle) return std::string(win32::kProgman);
  if (window == kWorkerHandle) return std::string(win32::kWorkerW);
  if (window == kProgmanViewHandle || is_host_view(window)) return std::string(win32::kIconView);
  if (!is_x_window(window)) return fail("invalid window handle");
  Use use(*connection_);
  return read_class(use, xid(window));
}

// A host view's parent is its real host window, a marked window's parent is WorkerW, and every
// other X window is top level.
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

// The message arguments are ignored, and only Progman answers.
Result<std::intptr_t> X11Desktop::deliver_message(WindowHandle window, std::uint32_t,
                                                  std::uintptr_t, std::intptr_t,
                                                  std::chrono::milliseconds) {
  // The modelled WorkerW is always there, so Progman's answer to kSpawnWorker is immediate.
  if (window == kProgmanHandle) return 0;
  return fail("the window takes no window messages");
}

// Only two moves are supported: under the modelled WorkerW, or back to the top level.
Result<> X11Desktop::reparent(WindowHandle child, WindowHandle new_parent) {
  if (!is_x_window(child)) return not_an_x_window();
  Use use(*connection_);
  if (new_parent == kWorkerHandle) return make_desktop_child(use, xid(child));
  if (new_parent == kNoWindow) return make_top_level(use, xid(child));
  return fail("a window goes only into the desktop's WorkerW or to the top level");
}

// Three X facts map to style bits: skip_taskbar to a tool window, input False to no-activate, and
// an empty input shape to transparent. Modelled windows report no bits.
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
    // A tool window is left out of both the taskbar and the pager, while ex_style reads back only
    // skip_taskbar.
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
  // A placement with neither a position nor a size leaves the geometry alone.
  if (placement.position || placement.size) {
    // The outer size: the frame's share is taken off the window's own size. With the default
    // gravity the window manager puts the frame's corner at the position asked for.
    const auto frame = frame_extents(use, id);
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
      // For example, an outer size of 800x600 with a frame of left 2, right 2, top 30 and bottom 2
      // asks for 796x568, with at least 1 on each side.
      changes.width = std::max<long>(1, placement.size->x - extents.left - extents.right);
      changes.height = std::max<long>(1, placement.size->y - extents.top - extents.bottom);
      mask |= CWWidth | CWHeight;
    }
    XConfigureWindow(use.display(), id, mask, &changes);
    if (auto ok = use.sync(); !ok) return ok;
  }
  // Recording the window in kept_below_ lets settle lower it again after a later map, because the
  // window manager would raise it.
  if (placement.z_order == InsertAfter::bottom) {
    watch(use, id);
    kept_below_.insert(id);
    XLowerWindow(use.display(), id);
    if (auto ok = use.sync(); !ok) return ok;
    return change_states(use, id, true, {AtomName::net_wm_state_below});
  }
  if (placement.z_order == InsertAfter::top) {
    // The window is taken out of kept_below_ so that settle stops lowering it.
    kept_below_.erase(id);
    XRaiseWindow(use.display(), id);
    return use.sync();
  }
  // Any other z_order leaves the stacking alone.
  return {};
}

Result<> X11Desktop::set_shown(WindowHandle window, bool shown) {
  if (!is_x_window(window)) return not_an_x_window();
  Use use(*connection_);
  if (shown) {
    XMapWindow(use.display(), xid(window));
  } else {
    // Withdrawing also tells the window manager, so the window leaves the Normal and Iconic states
    // rather than being minimized.
    XWithdrawWindow(use.display(), xid(window), DefaultScreen(use.display()));
  }
  return use.sync();
}

Result<Rect> X11Desktop::window_rect(WindowHandle window) {
  Use use(*connection_);
  // Non-X handles, including the modelled shell windows, span the whole screen.
  if (!is_x_window(window)) return root_rect(use);
  const auto rect = client_rect(use, xid(window));
  if (!rect) return rect;
  const auto frame = frame_extents(use, xid(window));
  if (!frame) return std::unexpected(frame.error());
  // Without frame extents, the client rectangle stands for the window.
  return *frame ? grow(*rect, **frame) : *rect;
}

Result<Point> X11Desktop::client_origin(WindowHandle window) {
  // The modelled windows have their origin at the screen's corner.
  if (!is_x_window(window)) return Point{0, 0};
  Use use(*connection_);
  const auto rect = client_rect(use, xid(window));
  if (!rect) return std::unexpected(rect.error());
  return Point{rect->left, rect->top};
}

Result<bool> X11Desktop::visible(WindowHandle window) {
  // The modelled shell windows always count as visible.
  if (!is_x_window(window)) return true;
  Use use(*connection_);
  const auto state = wm_state(use, xid(window));
  if (!state) return std::unexpected(state.error());
  // A minimized (Iconic) window still counts as visible, as in Win32.
  if (*state) return **state == kNormalState || **state == kIconicState;
  XWindowAttributes attributes{};
  const Status read = XGetWindowAttributes(use.display(), xid(window), &attributes);
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  if (read == 0) return fail("cannot read the window's attributes");
  // For an unmanaged window, any mapped state counts, including IsUnviewable.
  return attributes.map_state != IsUnmapped;
}

Result<bool> X11Desktop::iconic(WindowHandle window) {
  // Modelled windows are never minimized.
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
  // A window or root missing either property is never cloaked.
  if (desktop->empty() || current->empty()) return 0u;
  const XId on = desktop->front();
  // Only a window pinned to one workspace other than the current one is cloaked.
  return on != kAllDesktops && on != current->front() ? win32::kDwmCloakedShell : 0u;
}

// Unlike window_rect, this fails when the window manager gives no frame extents instead of falling
// back on the client rectangle.
Result<Rect> X11Desktop::frame_bounds(WindowHandle window) {
  if (!is_x_window(window)) return std::unexpected(not_an_x_window().error());
  Use use(*connection_);
  const auto frame = frame_extents(use, xid(window));
  if (!frame) return std::unexpected(frame.error());
  if (!*frame) return fail("the window manager gives the window no frame extents");
  const auto rect = client_rect(use, xid(window));
  if (!rect) return rect;
  return grow(*rect, **frame);
}

}  // namespace orvelle::platform::x11
