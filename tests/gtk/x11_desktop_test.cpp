// The windowing layer on a real X server with a real window manager (Xvfb and openbox): the
// contract every backend keeps, against windows of another X client, and the wallpaper of the
// GTK shell placed, shown and tested for cover by the desktop refresh.
#include "backends/linux/x11/win32_x11.h"

#include <brotli/encode.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/linux/gtk/shell_gtk.h"
#include "backends/linux/x11/monitors.h"
#include "config/context.h"
#include "core/app_state.h"
#include "desktop/attach.h"
#include "desktop/wallpaper.h"
#include "platform/invoke.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/win32_contract.h"
#include "util/channel.h"

// Last: Xlib's macros (None, Bool, Status, …) would clash with the names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvelle {
namespace {

using platform::Rect;
using platform::WindowHandle;
using namespace std::chrono_literals;

constexpr Rect kScreen{0, 0, 1920, 1080};
// _NET_WM_DESKTOP of a window on every workspace (a panel, a sticky window).
constexpr long kEveryWorkspace = 0xFFFFFFFF;

// How long any wait may take before the test gives up on it. Never a pace: every wait ends as
// soon as what it waits for happens.
constexpr auto kPatience = 30s;

// Another X client: a connection of its own that makes windows as any program would, and hears
// of every change the window manager makes to them and to the stacking order.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {
    EXPECT_NE(display_, nullptr) << "no X display";
    if (display_ == nullptr) return;
    XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
  }
  ~OtherClient() {
    // Closing the connection destroys its windows.
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  Display* display() const { return display_; }

  ::Window create(const std::string& class_name, const Rect& rect, bool shown = true) {
    const ::Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), rect.left,
                                                rect.top, static_cast<unsigned>(rect.width()),
                                                static_cast<unsigned>(rect.height()), 0,
                                                BlackPixel(display_, 0), WhitePixel(display_, 0));
    std::string instance = "orvelle-test";
    XClassHint hint{instance.data(), const_cast<char*>(class_name.c_str())};
    XSetClassHint(display_, window, &hint);
    placed_as_asked(window, rect);
    XStoreName(display_, window, class_name.c_str());
    XSelectInput(display_, window, StructureNotifyMask | PropertyChangeMask);
    if (shown) XMapWindow(display_, window);
    // Made on the server before anyone else hears of it.
    XSync(display_, False);
    return window;
  }

  // Hears of the window's own changes too (moves, resizes, maps).
  void watch(::Window window) {
    XSelectInput(display_, window, StructureNotifyMask | PropertyChangeMask);
    XSync(display_, False);
  }

  void show(::Window window) {
    XMapWindow(display_, window);
    XFlush(display_);
  }

  // Asks the window manager to put the window above the others, as a window just opened is.
  void raise(::Window window) {
    XRaiseWindow(display_, window);
    XFlush(display_);
  }

  // Asks the window manager to focus the window, as a click on it would.
  void activate(::Window window) {
    ask_window_manager(window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
  }

  void minimise(::Window window) {
    XIconifyWindow(display_, window, DefaultScreen(display_));
    XFlush(display_);
  }

  // Asks the window manager to maximise the window.
  void maximise(::Window window) {
    ask_window_manager(window, "_NET_WM_STATE",
                       {1, static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_VERT")),
                        static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_HORZ")), 1});
  }

  // Asks the window manager to size the window in steps from a base size, as xterm asks for its
  // character cells; before the window is shown, as a program asks.
  void ask_size_steps(::Window window, int base_width, int base_height, int step_width,
                      int step_height) {
    XSizeHints size{};
    long supplied = 0;
    XGetWMNormalHints(display_, window, &size, &supplied);
    size.flags |= PBaseSize | PResizeInc;
    size.base_width = base_width;
    size.base_height = base_height;
    size.width_inc = step_width;
    size.height_inc = step_height;
    XSetWMNormalHints(display_, window, &size);
    XFlush(display_);
  }

  // What the window takes up on the screen: the frame it is in, border included.
  Rect on_screen(::Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, top_of(window), &attributes) == 0) return {};
    const int border = 2 * attributes.border_width;
    return {attributes.x, attributes.y, attributes.x + attributes.width + border,
            attributes.y + attributes.height + border};
  }

  // Whether any pixel of the screen is `rgb`.
  bool shows_colour(unsigned long rgb) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0,
                              static_cast<unsigned>(kScreen.width()),
                              static_cast<unsigned>(kScreen.height()), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool found = false;
    for (int y = 0; y < kScreen.height() && !found; ++y) {
      for (int x = 0; x < kScreen.width() && !found; ++x)
        found = (XGetPixel(image, x, y) & 0xFFFFFF) == rgb;
    }
    XDestroyImage(image);
    return found;
  }

  void to_workspace(::Window window, long workspace) {
    ask_window_manager(window, "_NET_WM_DESKTOP", {workspace, 1});
  }
  void to_every_workspace(::Window window) { to_workspace(window, kEveryWorkspace); }

  // Asks the window manager to add a _NET_WM_STATE to the window (full screen, shaded, …).
  void add_state(::Window window, const char* state) {
    ask_window_manager(window, "_NET_WM_STATE", {1, static_cast<long>(atom(state)), 0, 1});
  }

  // A panel along the bottom edge, `height` high, on every workspace, that keeps maximised
  // windows out of its strip, as a taskbar does.
  ::Window create_dock(long height) {
    const Rect rect{kScreen.left, kScreen.bottom - static_cast<std::int32_t>(height), kScreen.right,
                    kScreen.bottom};
    const ::Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), rect.left,
                                                rect.top, static_cast<unsigned>(rect.width()),
                                                static_cast<unsigned>(rect.height()), 0, 0, 0);
    set_atoms(window, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DOCK"});
    set_cardinals(window, "_NET_WM_DESKTOP", {kEveryWorkspace});
    set_cardinals(window, "_NET_WM_STRUT", {0, 0, 0, height});
    set_cardinals(window, "_NET_WM_STRUT_PARTIAL",
                  {0, 0, 0, height, 0, 0, 0, 0, 0, 0, kScreen.left, kScreen.right - 1});
    name(window, "OrvelleTestDock");
    placed_as_asked(window, rect);
    XSelectInput(display_, window, StructureNotifyMask | PropertyChangeMask);
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
  }

  // A full-screen window of the desktop type, as a file manager that draws the icons makes.
  ::Window create_desktop_window(const Rect& rect) {
    const ::Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), rect.left,
                                                rect.top, static_cast<unsigned>(rect.width()),
                                                static_cast<unsigned>(rect.height()), 0, 0, 0);
    set_atoms(window, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DESKTOP"});
    name(window, "OrvelleTestIcons");
    XSelectInput(display_, window, StructureNotifyMask | PropertyChangeMask);
    XMapWindow(display_, window);
    XFlush(display_);
    return window;
  }

  // Returns once the window manager has handled what it was sent before: it answers a request
  // for the frame extents of a window of ours in turn.
  bool window_manager_caught_up() {
    const ::Window probe =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, probe, PropertyChangeMask);
    ask_window_manager(probe, "_NET_REQUEST_FRAME_EXTENTS", {});
    const bool answered =
        wait_until([&] { return !property(probe, "_NET_FRAME_EXTENTS").empty(); });
    XDestroyWindow(display_, probe);
    XFlush(display_);
    return answered;
  }

  // A property of 32-bit items of any window, as this client reads it.
  std::vector<unsigned long> property(::Window window, const char* name) {
    ::Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display_, window, atom(name), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &remaining, &data) == Success &&
        data != nullptr && format == 32) {
      // Sign-extended longs: the items are their low 32 bits.
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i)
        items.push_back(values[i] & 0xFFFFFFFFul);
    }
    if (data != nullptr) XFree(data);
    return items;
  }
  bool has(::Window window, const char* property_name, const char* value) {
    const auto items = property(window, property_name);
    return std::ranges::find(items, atom(value)) != items.end();
  }
  // The window manager's clients from the bottom up.
  std::vector<unsigned long> stacking() {
    return property(DefaultRootWindow(display_), "_NET_CLIENT_LIST_STACKING");
  }
  std::ptrdiff_t height_in_stack(::Window window) {
    const auto stack = stacking();
    const auto found = std::ranges::find(stack, window);
    return found == stack.end() ? -1 : found - stack.begin();
  }
  bool mapped(::Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }
  ::Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void destroy(::Window window) {
    XDestroyWindow(display_, window);
    XSync(display_, False);
  }

  // True once done() holds; done() is asked again whenever this client hears of a change, and
  // also at least every `every` when given (a refresh that the program makes every second).
  bool wait_until(const std::function<bool()>& done,
                  std::optional<std::chrono::milliseconds> every = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (XPending(display_) == 0) {
        pollfd ready{ConnectionNumber(display_), POLLIN, 0};
        poll(&ready, 1, static_cast<int>(std::min(left, every.value_or(left)).count()));
      }
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(display_)) {
          mapped_on_root_.push_back(event.xmap.window);
        }
      }
    }
    return true;
  }

  // Hears from now on of every window shown on the root (a window manager's menu).
  void watch_root() {
    XSelectInput(display_, DefaultRootWindow(display_),
                 PropertyChangeMask | SubstructureNotifyMask);
    XSync(display_, False);
    mapped_on_root_.clear();
  }
  const std::vector<::Window>& mapped_on_root() const { return mapped_on_root_; }
  // Whether the server gives the pointer's events at that point of the screen to the root: what
  // lies there takes no input.
  bool pointer_goes_to_root(int x, int y) {
    XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    ::Window root = 0;
    ::Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned mask = 0;
    return XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y,
                         &window_x, &window_y, &mask) != 0 &&
           child == 0;
  }

  // The root's child that holds `window` (the frame a window manager put it in, or the window).
  ::Window top_of(::Window window) {
    ::Window top = window;
    while (true) {
      ::Window root = 0;
      ::Window parent = 0;
      ::Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, top, &root, &parent, &children, &count) == 0) return 0;
      if (children != nullptr) XFree(children);
      if (parent == root || parent == 0) return top;
      top = parent;
    }
  }
  // The place of the window on the screen among the root's shown children, from the bottom (the
  // server's own stacking order, what the screen shows); -1 when it is not shown.
  std::ptrdiff_t height_on_screen(::Window window) {
    // Read in one piece: a window that goes meanwhile (a menu) would be an X error.
    XGrabServer(display_);
    const auto height = height_on_screen_now(window);
    XUngrabServer(display_);
    XSync(display_, False);
    return height;
  }
  std::ptrdiff_t height_on_screen_now(::Window window) {
    const ::Window top = top_of(window);
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
      return -1;
    }
    std::ptrdiff_t height = 0;
    std::ptrdiff_t found = -1;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, children[i], &attributes) == 0 ||
          attributes.map_state != IsViewable) {
        continue;
      }
      if (children[i] == top) found = height;
      ++height;
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  // The colour the screen shows at a point, 0xRRGGBB: what a user sees, a compositing manager's
  // drawing included (it draws the windows in the order it holds them to be stacked).
  unsigned long colour_at(int x, int y) {
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return ~0ul;
    const unsigned long colour = XGetPixel(image, 0, 0) & 0xFFFFFFul;
    XDestroyImage(image);
    return colour;
  }

  // The root's shown children from the bottom, for a failure's message.
  std::string describe_screen() {
    XGrabServer(display_);
    auto text = describe_screen_now();
    XUngrabServer(display_);
    XSync(display_, False);
    return text;
  }
  std::string describe_screen_now() {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    std::string text = "shown from the bottom:";
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
      return text;
    }
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, children[i], &attributes) == 0 ||
          attributes.map_state != IsViewable) {
        continue;
      }
      char id[64];
      std::snprintf(id, sizeof(id), " 0x%lx%s(%dx%d+%d+%d)", children[i],
                    attributes.override_redirect != False ? "*" : "", attributes.width,
                    attributes.height, attributes.x, attributes.y);
      text += id;
    }
    if (children != nullptr) XFree(children);
    text += "; listed:";
    for (const auto window : stacking()) {
      char id[32];
      std::snprintf(id, sizeof(id), " 0x%lx", window);
      text += id;
    }
    return text;
  }
  bool override_redirect(::Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 &&
           attributes.override_redirect != False;
  }

 private:
  // Placed where asked, not where the window manager would put it.
  void placed_as_asked(::Window window, const Rect& rect) {
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = rect.left;
    size.y = rect.top;
    size.width = rect.width();
    size.height = rect.height();
    XSetWMNormalHints(display_, window, &size);
  }
  void set_cardinals(::Window window, const char* property, std::initializer_list<long> items) {
    XChangeProperty(display_, window, atom(property), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(std::data(items)),
                    static_cast<int>(items.size()));
  }
  void set_atoms(::Window window, const char* property, std::initializer_list<const char*> names) {
    std::vector<long> items;
    for (const char* item : names)
      items.push_back(static_cast<long>(atom(item)));
    XChangeProperty(display_, window, atom(property), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
  }
  void name(::Window window, const char* class_name) {
    std::string instance = "orvelle-test";
    std::string name = class_name;
    XClassHint hint{instance.data(), name.data()};
    XSetClassHint(display_, window, &hint);
    XStoreName(display_, window, class_name);
  }

  // A client message to the window manager about `window`.
  void ask_window_manager(::Window window, const char* type, std::initializer_list<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    std::ranges::copy(data, event.xclient.data.l);
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
  }

  Display* display_;
  std::vector<::Window> mapped_on_root_;
};

// The rest of the X desktop, for the contract.
class X11Driver {
 public:
  X11Driver() {
    auto opened = platform::x11::X11Desktop::open();
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    if (opened) desktop_ = std::move(*opened);
  }
  platform::Win32& layer() { return *desktop_; }

  // Returns once the window manager manages the window and lists it. The window asks to be
  // raised, as a window just opened is; a busy window manager may carry that out a little later.
  WindowHandle open(const std::string& class_name, const Rect& rect) {
    const WindowHandle window{client_.create(class_name, rect)};
    client_.raise(static_cast<::Window>(window));
    EXPECT_TRUE(wait_until([&] {
      return desktop_->is_window_visible(window) &&
             desktop_->dwm_extended_frame_bounds(window).has_value() &&
             desktop_->find_window(class_name) == window;
    })) << "the window manager did not take "
        << class_name;
    return window;
  }
  void minimise(WindowHandle window) { client_.minimise(static_cast<::Window>(window)); }
  void to_other_workspace(WindowHandle window) {
    client_.to_workspace(static_cast<::Window>(window), 1);
  }
  void close(WindowHandle window) { client_.destroy(static_cast<::Window>(window)); }
  bool wait_until(const std::function<bool()>& done) { return client_.wait_until(done); }

  OtherClient& client() { return client_; }

 private:
  std::unique_ptr<platform::x11::X11Desktop> desktop_;
  OtherClient client_;
};

namespace win32 = platform::win32;
using nlohmann::json;
using platform::kNoWindow;

// ---- The primary monitor ----

TEST(X11Monitors, ThePrimaryIsRandrsElseTheOneAtTheOriginElseTheWholeScreen) {
  using platform::x11::ScreenMonitor;
  using platform::x11::with_primary_first;
  const ScreenMonitor left{.name = 1, .rect = {0, 0, 960, 1080}};
  const ScreenMonitor right{.name = 2, .rect = {960, 0, 1920, 1080}};
  const ScreenMonitor whole{.name = 0, .rect = kScreen};
  const auto primary = [](ScreenMonitor monitor) {
    monitor.primary = true;
    return monitor;
  };
  const struct Case {
    const char* name;
    std::vector<ScreenMonitor> found;
    std::vector<ScreenMonitor> ordered;
  } cases[] = {
      {"the right one marked primary", {left, primary(right)}, {primary(right), left}},
      {"none marked: the one at the origin", {right, left}, {primary(left), right}},
      {"none marked, none at the origin: the whole screen", {right}, {primary(whole), right}},
      {"no monitors at all", {}, {primary(whole)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_primary_first(c.found, kScreen), c.ordered) << c.name;
  }
}

// Monitors defined on the X server with xrandr for as long as this lives (Xvfb has one output,
// "screen"; a monitor given it replaces the screen's own).
class RandrMonitors {
 public:
  // Each: "[*]name width/mmwidth x height/mmheight + x + y output", as xrandr --setmonitor takes
  // it.
  void define(const std::vector<std::string>& monitors) {
    for (const auto& monitor : monitors) {
      std::vector<std::string> command = {"xrandr", "--setmonitor"};
      std::istringstream words(monitor);
      for (std::string word; words >> word;)
        command.push_back(word);
      const auto set = testing::run_command(command);
      ASSERT_EQ(set.exit_code, 0) << "xrandr --setmonitor " << monitor << ": " << set.output;
      std::string name = monitor.substr(0, monitor.find(' '));
      if (name.starts_with('*')) name.erase(0, 1);
      names_.push_back(name);
    }
  }
  void remove_all() {
    for (const auto& name : names_) {
      const auto removed = testing::run_command({"xrandr", "--delmonitor", name});
      EXPECT_EQ(removed.exit_code, 0) << "xrandr --delmonitor " << name << ": " << removed.output;
    }
    names_.clear();
  }
  ~RandrMonitors() { remove_all(); }

 private:
  std::vector<std::string> names_;
};

// Two monitors side by side, the right one primary.
const std::vector<std::string> kRightPrimary = {"*right 960/254x1080/286+960+0 screen",
                                                "left 960/254x1080/286+0+0 none"};

// ---- The covered-by-windows walk over real windows ----

std::size_t count(const std::string& text, const std::string& line) {
  std::size_t found = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
    ++found;
  return found;
}

const std::string kCoveredLine = "[wallpaper] covered by windows; pausing\n";
const std::string kVisibleLine = "[wallpaper] visible; resuming\n";
const std::string kAboveIconsLine =
    "[wallpaper] a desktop window of another program (\"OrvelleTestIcons\") covers the screen; "
    "the wallpaper goes right above it, over its desktop icons\n";

// The walk of the desktop refresh over the windows above `wallpaper`.
bool covered(platform::Win32& layer, WindowHandle wallpaper) {
  OcclusionWalk walk{.root = layer.get_ancestor(wallpaper, win32::kGaRoot),
                     .progman = layer.find_window(win32::kProgman),
                     .region = Region(layer.get_window_rect(wallpaper).value())};
  EXPECT_TRUE(layer
                  .enum_windows([&](WindowHandle candidate) {
                    return occlusion_enum_proc(layer, candidate, walk);
                  })
                  .has_value());
  return walk.covered;
}

::Window xid(WindowHandle window) {
  return static_cast<::Window>(window);
}

// An ordinary window of another program over the whole screen, frame and all.
::Window over_screen(X11Driver& driver) {
  auto& layer = driver.layer();
  const WindowHandle window = driver.open("OrvelleTestApp", {0, 0, 800, 600});
  EXPECT_TRUE(layer
                  .set_window_pos(window, platform::InsertAfter::top, -10, -10, 1940, 1100,
                                  win32::kSwpNoZOrder)
                  .has_value());
  EXPECT_TRUE(driver.wait_until([&] {
    const auto rect = layer.dwm_extended_frame_bounds(window);
    return rect && rect->left <= 0 && rect->top <= 0 && rect->right >= 1920 && rect->bottom >= 1080;
  }));
  return xid(window);
}

TEST(X11Walk, OnlyShownWindowsOnThisWorkspaceThatTakeClicksCover) {
  // Each case puts windows above the wallpaper and returns once the window manager has done
  // what it was asked (as another program sees it).
  const struct Case {
    const char* name;
    std::function<void(X11Driver&)> arrange;
    bool covers;
  } cases[] = {
      {"an ordinary window over the screen", [](X11Driver& d) { over_screen(d); }, true},
      {"minimised",
       [](X11Driver& d) {
         const ::Window window = over_screen(d);
         d.client().minimise(window);
         EXPECT_TRUE(d.wait_until(
             [&] { return d.client().has(window, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"); }));
       },
       false},
      {"on another workspace",
       [](X11Driver& d) {
         const ::Window window = over_screen(d);
         d.client().to_workspace(window, 1);
         EXPECT_TRUE(d.wait_until([&] {
           return d.client().property(window, "_NET_WM_DESKTOP") == std::vector<unsigned long>{1};
         }));
       },
       false},
      {"click-through",
       [](X11Driver& d) {
         ASSERT_TRUE(d.layer()
                         .set_window_long_ptr(WindowHandle{over_screen(d)}, win32::kGwlExStyle,
                                              win32::kWsExTransparent)
                         .has_value());
       },
       false},
      {"full screen on every workspace",
       [](X11Driver& d) {
         OtherClient& client = d.client();
         const ::Window window = xid(d.open("OrvelleTestApp", {100, 100, 500, 400}));
         client.add_state(window, "_NET_WM_STATE_FULLSCREEN");
         client.to_every_workspace(window);
         EXPECT_TRUE(d.wait_until([&] {
           return client.has(window, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN") &&
                  client.property(window, "_NET_WM_DESKTOP") ==
                      std::vector<unsigned long>{0xFFFFFFFF};
         }));
       },
       true},
      {"maximised beside a dock on every workspace",
       [](X11Driver& d) {
         OtherClient& client = d.client();
         const ::Window dock = client.create_dock(40);
         const ::Window window = xid(d.open("OrvelleTestApp", {100, 100, 500, 400}));
         client.maximise(window);
         EXPECT_TRUE(d.wait_until([&] {
           return client.height_in_stack(dock) >= 0 &&
                  client.has(window, "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT") &&
                  client.has(window, "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_HORZ");
         }));
       },
       true},
      {"shaded",
       [](X11Driver& d) {
         const ::Window window = over_screen(d);
         d.client().add_state(window, "_NET_WM_STATE_SHADED");
         EXPECT_TRUE(d.wait_until(
             [&] { return d.client().has(window, "_NET_WM_STATE", "_NET_WM_STATE_SHADED"); }));
       },
       false},
      {"another program's desktop window over the screen",
       [](X11Driver& d) {
         const ::Window icons = d.client().create_desktop_window(kScreen);
         EXPECT_TRUE(d.wait_until([&] { return d.client().height_in_stack(icons) >= 0; }));
       },
       false},
  };
  for (const auto& c : cases) {
    X11Driver driver;
    auto& layer = driver.layer();
    const WindowHandle wallpaper = driver.open("OrvelleTestWallpaper", {0, 0, 800, 600});
    ASSERT_TRUE(layer.set_parent(wallpaper, layer.find_window(win32::kWorkerW)).has_value());
    ASSERT_TRUE(layer
                    .set_window_pos(wallpaper, platform::InsertAfter::top, 0, 0, 1920, 1080,
                                    win32::kSwpNoZOrder)
                    .has_value());
    EXPECT_FALSE(covered(layer, wallpaper)) << c.name;
    c.arrange(driver);
    EXPECT_TRUE(driver.wait_until([&] { return covered(layer, wallpaper) == c.covers; })) << c.name;
    EXPECT_EQ(covered(layer, wallpaper), c.covers) << c.name;
  }
}

TEST(X11Walk, WindowsBelowTheWallpaperNeverCount) {
  X11Driver driver;
  auto& layer = driver.layer();
  // Clickable: a top-level wallpaper kept at the bottom, with a window under it.
  const WindowHandle under = driver.open("OrvelleTestUnder", {0, 0, 800, 600});
  ASSERT_TRUE(
      layer.set_window_pos(under, platform::InsertAfter::top, 0, 0, 1920, 1080, win32::kSwpNoZOrder)
          .has_value());
  const WindowHandle wallpaper = driver.open("OrvelleTestWallpaper", {0, 0, 800, 600});
  ASSERT_TRUE(driver.wait_until([&] {
    const auto rect = layer.dwm_extended_frame_bounds(under);
    return rect && rect->width() >= 1920;
  }));
  EXPECT_FALSE(covered(layer, wallpaper));
  ASSERT_TRUE(layer
                  .set_window_pos(wallpaper, platform::InsertAfter::bottom, 0, 0, 0, 0,
                                  win32::kSwpNoMove | win32::kSwpNoSize)
                  .has_value());
  // Kept below, the wallpaper now lies under the large window.
  EXPECT_TRUE(driver.wait_until([&] { return covered(layer, wallpaper); }));
}

TEST(X11Desktop, AnotherProgramsDesktopWindowOverTheScreenGoesUnderTheWallpaper) {
  X11Driver driver;
  auto& layer = driver.layer();
  OtherClient& client = driver.client();
  const WindowHandle progman = layer.find_window(win32::kProgman);
  ASSERT_NE(layer.find_window_ex(progman, kNoWindow, win32::kIconView), kNoWindow);

  // Before there is a wallpaper, the file manager's window draws the icons.
  const ::Window icons = client.create_desktop_window(kScreen);
  ASSERT_TRUE(driver.wait_until(
      [&] { return layer.find_window("OrvelleTestIcons") == WindowHandle{icons}; }));
  EXPECT_EQ(layer.find_window_ex(progman, kNoWindow, win32::kIconView), kNoWindow);
  const WindowHandle view = layer.find_window_ex(WindowHandle{icons}, kNoWindow, win32::kIconView);
  ASSERT_NE(view, kNoWindow);
  EXPECT_EQ(layer.get_parent(view), WindowHandle{icons});
  const WindowHandle worker = layer.find_window_ex(kNoWindow, WindowHandle{icons}, win32::kWorkerW);
  ASSERT_NE(worker, kNoWindow);

  // Attached while hidden, as the refresh does before it shows the wallpaper.
  const ::Window wall = client.create("OrvelleTestWallpaper", kScreen, false);
  const WindowHandle wallpaper{wall};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(layer.set_parent(wallpaper, worker).has_value());
  client.show(wall);
  // Mapped, it comes on top of the desktop windows; the layer puts it right above the file
  // manager's window, under every other window.
  const WindowHandle other = driver.open("OrvelleTestApp", {100, 100, 700, 500});
  // The layer's walks (here, finding a window) keep it there.
  const auto right_above = [&] {
    return layer.find_window("OrvelleTestApp") == other && layer.get_parent(wallpaper) == worker &&
           layer.is_window_visible(wallpaper) && client.height_in_stack(icons) >= 0 &&
           client.height_in_stack(wall) == client.height_in_stack(icons) + 1;
  };
  EXPECT_TRUE(driver.wait_until(right_above));
  EXPECT_LT(client.height_in_stack(wall), client.height_in_stack(xid(other)));
  // The file manager raises its window (a click on the desktop does): the layer's next walk
  // puts the wallpaper back above it.
  client.raise(icons);
  EXPECT_TRUE(driver.wait_until(
      [&] { return client.height_in_stack(icons) > client.height_in_stack(wall); }));
  EXPECT_TRUE(driver.wait_until(right_above));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(said, kAboveIconsLine), 1u) << said;

  // Covered by the wallpaper, that window draws no icons any more, and lies under the WorkerW.
  const auto windows = [&] {
    std::vector<WindowHandle> all;
    EXPECT_TRUE(layer
                    .enum_windows([&](WindowHandle window) {
                      all.push_back(window);
                      return true;
                    })
                    .has_value());
    return all;
  }();
  const auto at = [&](WindowHandle window) { return std::ranges::find(windows, window); };
  EXPECT_LT(at(worker), at(WindowHandle{icons}));
  EXPECT_NE(at(WindowHandle{icons}), windows.end());
  EXPECT_EQ(layer.find_window_ex(WindowHandle{icons}, kNoWindow, win32::kIconView), kNoWindow);
  EXPECT_NE(layer.find_window_ex(progman, kNoWindow, win32::kIconView), kNoWindow);
  EXPECT_EQ(layer.find_window_ex(kNoWindow, progman, win32::kWorkerW), worker);
  EXPECT_TRUE(client.has(wall, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP"));
  EXPECT_TRUE(client.has(wall, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_FALSE(layer.is_iconic(wallpaper));
}

// ---- Without a window manager (its own ctest entry runs these with ORVELLE_NO_WM set) ----

// The parent of a window as the X server has it.
::Window parent_of(Display* display, ::Window window) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
  if (children != nullptr) XFree(children);
  return parent;
}

TEST(NoWindowManager, TheServersStackingOrderStandsInForTheWindowManagersList) {
  if (std::getenv("ORVELLE_NO_WM") == nullptr) GTEST_SKIP() << "needs a display without one";
  const struct Case {
    const char* name;
    bool manager_crashes;
  } cases[] = {
      {"no window manager ever ran", false},
      {"the window manager was killed", true},
  };
  for (const auto& c : cases) {
    X11Driver driver;
    auto& layer = driver.layer();
    OtherClient& client = driver.client();
    std::optional<testing::ChildProcess> manager;
    if (c.manager_crashes) manager.emplace(std::vector<std::string>{"openbox", "--sm-disable"});
    const ::Window wall = client.create("OrvelleTestWallpaper", kScreen);
    const WindowHandle wallpaper{wall};
    const ::Window root = DefaultRootWindow(client.display());
    if (manager) {
      // Managed (framed), then the manager ends at once, leaving its lists on the root behind.
      ASSERT_TRUE(client.wait_until([&] { return client.height_in_stack(wall) >= 0; })) << c.name;
      ASSERT_TRUE(client.wait_until([&] { return parent_of(client.display(), wall) != root; }));
      manager->stop(SIGKILL);
      ASSERT_TRUE(client.wait_until([&] { return parent_of(client.display(), wall) == root; }));
      EXPECT_FALSE(client.stacking().empty()) << "the stale list is left behind";
    }
    ASSERT_TRUE(client.wait_until([&] { return client.mapped(wall); })) << c.name;
    // Placed as the attachment does (the killed manager's frame leaves the window off its place).
    ASSERT_TRUE(layer.set_parent(wallpaper, layer.find_window(win32::kWorkerW)).has_value());
    ASSERT_TRUE(layer
                    .set_window_pos(wallpaper, platform::InsertAfter::top, 0, 0, 1920, 1080,
                                    win32::kSwpNoZOrder)
                    .has_value());
    EXPECT_EQ(layer.get_window_rect(wallpaper), kScreen) << c.name;
    EXPECT_FALSE(covered(layer, wallpaper)) << c.name;

    const ::Window above = client.create("OrvelleTestApp", kScreen);
    ASSERT_TRUE(client.wait_until([&] { return client.mapped(above); })) << c.name;
    EXPECT_EQ(layer.find_window("OrvelleTestApp"), WindowHandle{above}) << c.name;
    EXPECT_TRUE(covered(layer, wallpaper)) << c.name;
    XUnmapWindow(client.display(), above);
    ASSERT_TRUE(client.wait_until([&] { return !client.mapped(above); })) << c.name;
    EXPECT_FALSE(covered(layer, wallpaper)) << c.name;
  }
}

// A window manager played by the test's own client, at the moments a real one is caught in: it
// names itself on the root and frames the windows it manages, but lists no client yet (an empty
// _NET_CLIENT_LIST_STACKING, as before it has listed a window just mapped) or keeps no list.
class FramingManager {
 public:
  FramingManager(OtherClient& client, bool keeps_list) : client_(client) {
    Display* display = client_.display();
    const ::Window root = DefaultRootWindow(display);
    check_ = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    set_windows(check_, "_NET_SUPPORTING_WM_CHECK", {check_});
    set_windows(root, "_NET_SUPPORTING_WM_CHECK", {check_});
    if (keeps_list) {
      set_windows(root, "_NET_CLIENT_LIST_STACKING", {});
    } else {
      XDeleteProperty(display, root, client_.atom("_NET_CLIENT_LIST_STACKING"));
    }
    XSync(display, False);
  }
  ~FramingManager() {
    Display* display = client_.display();
    const ::Window root = DefaultRootWindow(display);
    XDeleteProperty(display, root, client_.atom("_NET_SUPPORTING_WM_CHECK"));
    XDeleteProperty(display, root, client_.atom("_NET_CLIENT_LIST_STACKING"));
    XDestroyWindow(display, check_);
    XSync(display, False);
  }
  FramingManager(const FramingManager&) = delete;
  FramingManager& operator=(const FramingManager&) = delete;

  // Puts the (unmapped) window in a frame of its size, marks it managed and shows both.
  ::Window frame(::Window window, const Rect& rect) {
    Display* display = client_.display();
    const ::Window frame = XCreateSimpleWindow(display, DefaultRootWindow(display), rect.left,
                                               rect.top, static_cast<unsigned>(rect.width()),
                                               static_cast<unsigned>(rect.height()), 0, 0, 0);
    XReparentWindow(display, window, frame, 0, 0);
    const long normal[] = {NormalState, 0};
    XChangeProperty(display, window, client_.atom("WM_STATE"), client_.atom("WM_STATE"), 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(normal), 2);
    XMapWindow(display, window);
    XMapWindow(display, frame);
    XSync(display, False);
    return frame;
  }
  void list(std::initializer_list<::Window> clients) {
    set_windows(DefaultRootWindow(client_.display()), "_NET_CLIENT_LIST_STACKING", clients);
    XSync(client_.display(), False);
  }

 private:
  // Xlib hands 32-bit properties over as arrays of long, whatever the item type.
  void set_windows(::Window window, const char* property, std::initializer_list<::Window> items) {
    const std::vector<long> values(items.begin(), items.end());
    XChangeProperty(client_.display(), window, client_.atom(property), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
  }

  OtherClient& client_;
  ::Window check_ = 0;
};

// The wallpaper's own frame never covers it: the server's order stands in only for a list that is
// missing, and then with the clients in the frames, not the frames.
TEST(NoWindowManager, AnEmptyListIsTheWindowManagersWordAndAFrameIsItsClient) {
  if (std::getenv("ORVELLE_NO_WM") == nullptr) GTEST_SKIP() << "needs a display without one";
  const struct Case {
    const char* name;
    bool keeps_list;
  } cases[] = {
      {"the window manager lists no client yet", true},
      {"the window manager keeps no list", false},
  };
  for (const auto& c : cases) {
    X11Driver driver;
    auto& layer = driver.layer();
    OtherClient& client = driver.client();
    FramingManager manager(client, c.keeps_list);
    const ::Window wall = client.create("OrvelleTestWallpaper", kScreen, false);
    manager.frame(wall, kScreen);
    const WindowHandle wallpaper{wall};
    ASSERT_TRUE(layer.set_parent(wallpaper, layer.find_window(win32::kWorkerW)).has_value());
    EXPECT_EQ(layer.get_window_rect(wallpaper), kScreen) << c.name;
    EXPECT_FALSE(covered(layer, wallpaper)) << c.name;

    const ::Window above = client.create("OrvelleTestApp", kScreen, false);
    const ::Window above_frame = manager.frame(above, kScreen);
    if (c.keeps_list) {
      // Counted once listed, as its window manager has it.
      EXPECT_FALSE(covered(layer, wallpaper)) << c.name;
      manager.list({wall, above});
    }
    EXPECT_EQ(layer.find_window("OrvelleTestApp"), WindowHandle{above}) << c.name;
    EXPECT_TRUE(covered(layer, wallpaper)) << c.name;
    XUnmapWindow(client.display(), above_frame);
    XSync(client.display(), False);
    if (c.keeps_list) manager.list({wall});
    EXPECT_FALSE(covered(layer, wallpaper)) << c.name;
  }
}

// ---- The GTK shell's wallpaper on the desktop ----

// The page's colour, and that of another client's ordinary window, on the screen.
constexpr unsigned long kPageColour = 0x224466;
constexpr unsigned long kWindowColour = 0xFFFFFF;

// A page that tells the test when it listens, and every "occluded" it hears.
constexpr char kPage[] = R"HTML(<!doctype html>
<html><body style="margin:0;background:#224466">
<script>
  const record = (details) => nativeBridge.core.invoke("record", details);
  nativeBridge.event.listen("occluded", (event) => record({ occluded: event.payload }))
      .then(() => record({ ready: true }));
  document.addEventListener("mousedown", (event) => record({ clicked: [event.screenX, event.screenY] }));
</script>
</body></html>
)HTML";

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// The GTK shell with the program's window record "main" (showing the test page), the AppState
// and the X11 windowing layer in its registry. The scenario runs on a worker thread, as the
// media watcher's refreshes do, while the shell's loop runs on this thread.
class GtkWallpaper : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("ORVELLE_DEMO");
    auto desktop = platform::x11::X11Desktop::open();
    ASSERT_TRUE(desktop.has_value()) << desktop.error().message;
    desktop_ = std::move(*desktop);
    state_ = std::make_shared<AppState>(default_settings());
    play(true);
    auto [sender, receiver] = make_channel<json>();
    records_.emplace(std::move(receiver));
    platform::ShellBuilder builder;
    builder.state.manage(state_);
    builder.state.manage<platform::Win32>(desktop_);
    builder.invoke_handler = [sender](platform::App&, platform::Invoke& call) {
      if (call.command() != "record") return false;
      sender.send(call.args());
      call.resolve("null");
      return true;
    };
    auto context = build_context();
    context.page_assets = {{"/index.html", brotli(kPage)}};
    auto built = platform::gtk::GtkApp::build(std::move(builder), std::move(context));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    app_ = std::move(*built);
  }

  void run(const std::function<void()>& scenario) {
    std::jthread worker;
    const int code = app_->run([&](platform::App&, platform::RunEvent& event) {
      if (!std::holds_alternative<platform::run_event::Ready>(event)) return;
      worker = std::jthread([this, scenario] {
        client_.emplace();
        scenario();
        client_.reset();
        (void)app_->run_on_main([app = app_] { app->exit(0); });
      });
    });
    if (worker.joinable()) worker.join();
    EXPECT_EQ(code, 0);
  }

  void play(bool playing) {
    state_->track.set(Track{.title = "Song", .playing = playing, .key = "song"});
  }
  // One refresh on this thread; what it wrote on standard error.
  std::string refresh(std::chrono::steady_clock::duration after = {}) {
    ::testing::internal::CaptureStderr();
    refresh_wallpaper(*app_, t0_ + after);
    return ::testing::internal::GetCapturedStderr();
  }
  json next_record() {
    auto got = records_->receive_until(std::chrono::steady_clock::now() + kPatience);
    if (auto* value = std::get_if<json>(&got)) return *value;
    ADD_FAILURE() << "the page sent nothing";
    return json();
  }
  // A left click at a point of the screen, made again until the page hears one: the server may
  // have the window at its full size a moment before GTK has given that size to the page, and
  // a click meanwhile lands beside the page. What the page recorded of it.
  json click_page(int x, int y) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto clicked = testing::run_command(
          {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
      EXPECT_EQ(clicked.exit_code, 0) << clicked.output;
      auto got = records_->receive_until(std::min(std::chrono::steady_clock::now() + 2s, deadline));
      if (auto* value = std::get_if<json>(&got)) return *value;
    }
    ADD_FAILURE() << "the page heard no click at " << x << "," << y;
    return json();
  }
  ::Window wallpaper() {
    return static_cast<::Window>(app_->get_window(kMainWindow)->native_handle().value());
  }
  OtherClient& client() { return *client_; }
  // Until the window manager shows `window` (shown) or has let go of it.
  bool wait_shown(::Window window, bool shown) {
    return client().wait_until([&] {
      return (client().height_in_stack(window) >= 0 && client().mapped(window)) == shown;
    });
  }

  testing::ScopedEnv env_;
  std::shared_ptr<platform::x11::X11Desktop> desktop_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<platform::gtk::GtkApp> app_;
  std::optional<Receiver<json>> records_;
  std::optional<OtherClient> client_;
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

TEST_F(GtkWallpaper, LiesUnderOrdinaryWindowsAndPausesWhileAMaximisedOneCoversIt) {
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    EXPECT_EQ(refresh(), "");
    const ::Window wall = wallpaper();
    ASSERT_TRUE(wait_shown(wall, true));
    EXPECT_TRUE(client().has(wall, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP"));
    EXPECT_EQ(desktop_->get_window_rect(WindowHandle{wall}), kScreen);

    const ::Window other = client().create("OrvelleTestApp", {100, 100, 700, 500});
    ASSERT_TRUE(client().wait_until([&] { return client().height_in_stack(other) >= 0; }));
    EXPECT_LT(client().height_in_stack(wall), client().height_in_stack(other));
    EXPECT_EQ(refresh(1s), "");
    EXPECT_FALSE(state_->occluded.get());

    client().maximise(other);
    ASSERT_TRUE(client().wait_until(
        [&] { return desktop_->dwm_extended_frame_bounds(WindowHandle{other}) == kScreen; }));
    EXPECT_EQ(count(refresh(2s), kCoveredLine), 1u);
    EXPECT_TRUE(state_->occluded.get());
    EXPECT_EQ(next_record(), (json{{"occluded", true}}));
    EXPECT_EQ(count(refresh(3s), kCoveredLine), 0u);

    client().minimise(other);
    ASSERT_TRUE(client().wait_until([&] { return desktop_->is_iconic(WindowHandle{other}); }));
    EXPECT_EQ(count(refresh(4s), kVisibleLine), 1u);
    EXPECT_FALSE(state_->occluded.get());
    EXPECT_EQ(next_record(), (json{{"occluded", false}}));
  });
}

TEST_F(GtkWallpaper, HidesOnceTheTrackHasBeenPausedForTheHideTime) {
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    play(false);
    refresh();
    const ::Window wall = wallpaper();
    ASSERT_TRUE(wait_shown(wall, true));
    refresh(59s);
    EXPECT_TRUE(app_->get_window(kMainWindow)->is_visible().value());
    refresh(60s);
    EXPECT_TRUE(wait_shown(wall, false));
    EXPECT_FALSE(app_->get_window(kMainWindow)->is_visible().value());
    play(true);
    refresh(61s);
    EXPECT_TRUE(wait_shown(wall, true));
  });
}

TEST_F(GtkWallpaper, PausesUnderAMaximisedWindowBesideADockAndResumesWhenTheWindowIsShaded) {
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    const ::Window dock = client().create_dock(40);
    const ::Window other = client().create("OrvelleTestApp", {100, 100, 700, 500});
    ASSERT_TRUE(client().wait_until([&] {
      return client().height_in_stack(dock) >= 0 && client().height_in_stack(other) >= 0;
    }));
    EXPECT_EQ(refresh(), "");
    ASSERT_TRUE(wait_shown(wallpaper(), true));

    // The window leaves the dock's strip to the dock, which lies on every workspace.
    client().maximise(other);
    ASSERT_TRUE(client().wait_until([&] {
      return client().has(other, "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT") &&
             client().has(other, "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_HORZ");
    }));
    // The state is written before the frame is moved: until the window manager is done.
    ASSERT_TRUE(client().window_manager_caught_up());
    EXPECT_EQ(count(refresh(1s), kCoveredLine), 1u);
    EXPECT_TRUE(state_->occluded.get());
    EXPECT_EQ(next_record(), (json{{"occluded", true}}));

    // Shaded, only its title bar is left on the screen.
    client().add_state(other, "_NET_WM_STATE_SHADED");
    ASSERT_TRUE(client().wait_until(
        [&] { return client().has(other, "_NET_WM_STATE", "_NET_WM_STATE_SHADED"); }));
    ASSERT_TRUE(client().window_manager_caught_up());
    EXPECT_EQ(count(refresh(2s), kVisibleLine), 1u);
    EXPECT_FALSE(state_->occluded.get());
    EXPECT_EQ(next_record(), (json{{"occluded", false}}));
  });
}

TEST_F(GtkWallpaper, GoesRightAboveAFileManagersDesktopWindowAndUnderEveryOtherWindow) {
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    const ::Window icons = client().create_desktop_window(kScreen);
    const ::Window other = client().create("OrvelleTestApp", {100, 100, 700, 500});
    ASSERT_TRUE(client().wait_until([&] {
      return client().height_in_stack(icons) >= 0 && client().height_in_stack(other) >= 0;
    }));
    std::string said = refresh();
    const ::Window wall = wallpaper();
    ASSERT_TRUE(wait_shown(wall, true));
    // The layer puts the wallpaper back in its place as it hears of the mapping, and keeps it
    // there at the next refresh.
    said += refresh(1s);
    const auto right_above = [&] {
      return client().height_in_stack(wall) == client().height_in_stack(icons) + 1;
    };
    EXPECT_TRUE(client().wait_until(right_above));
    EXPECT_LT(client().height_in_stack(wall), client().height_in_stack(other));
    EXPECT_FALSE(state_->occluded.get());

    // The file manager raises its window (as a click on the desktop does): the next refresh
    // puts the wallpaper above it again, without saying so again.
    client().raise(icons);
    ASSERT_TRUE(client().wait_until(
        [&] { return client().height_in_stack(icons) > client().height_in_stack(wall); }));
    said += refresh(2s);
    EXPECT_TRUE(client().wait_until(right_above));
    EXPECT_EQ(count(said, kAboveIconsLine), 1u) << said;
    EXPECT_EQ(count(said, kCoveredLine), 0u) << said;

    // Ordinary windows still cover it.
    client().maximise(other);
    ASSERT_TRUE(client().wait_until(
        [&] { return desktop_->dwm_extended_frame_bounds(WindowHandle{other}) == kScreen; }));
    EXPECT_EQ(count(refresh(3s), kCoveredLine), 1u);
    EXPECT_EQ(next_record(), (json{{"occluded", true}}));
  });
}

TEST_F(GtkWallpaper, ClickableItIsADesktopWindowKeptBelowTheOthersThatTakesClicks) {
  state_->settings.lock()->clickable = true;
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    const ::Window other = client().create("OrvelleTestApp", {100, 100, 700, 500});
    ASSERT_TRUE(client().wait_until([&] { return client().height_in_stack(other) >= 0; }));
    refresh();
    const ::Window wall = wallpaper();
    ASSERT_TRUE(wait_shown(wall, true));
    // Shown, it is kept at the bottom at every refresh.
    refresh(1s);
    EXPECT_TRUE(client().wait_until([&] {
      return client().has(wall, "_NET_WM_STATE", "_NET_WM_STATE_BELOW") &&
             client().height_in_stack(wall) < client().height_in_stack(other);
    }));
    // A desktop window: never taken for a full-screen one, whatever has focus.
    EXPECT_TRUE(client().has(wall, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP"));
    EXPECT_EQ(client().property(wall, "_NET_FRAME_EXTENTS"),
              (std::vector<unsigned long>{0, 0, 0, 0}));
    EXPECT_EQ(desktop_->get_window_rect(WindowHandle{wall}), kScreen);
    EXPECT_EQ(desktop_->get_parent(WindowHandle{wall}), kNoWindow);
    // Its page takes clicks where no other window lies over it.
    EXPECT_EQ(click_page(1500, 900), (json{{"clicked", {1500, 900}}}));
  });
}

// Each instance is one start of the program, which shows and hides the wallpaper a few times.
class GtkClickableStarts : public GtkWallpaper, public ::testing::WithParamInterface<int> {};

TEST_P(GtkClickableStarts, ClickableItStaysUnderTheDockAndOrdinaryWindowsWhateverHasFocus) {
  state_->settings.lock()->clickable = true;
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    const ::Window dock = client().create_dock(40);
    ASSERT_TRUE(client().wait_until([&] { return client().height_in_stack(dock) >= 0; }));
    std::optional<::Window> other;
    for (int round = 0; round < 4; ++round) {
      // The first rounds with nothing focused, the later ones with an ordinary window focused.
      if (round == 2) {
        other = client().create("OrvelleTestApp", {100, 100, 700, 500});
        client().activate(*other);
        ASSERT_TRUE(client().wait_until([&] {
          return client().property(DefaultRootWindow(client().display()), "_NET_ACTIVE_WINDOW") ==
                 std::vector<unsigned long>{*other};
        }));
      }
      state_->settings.lock()->enabled = true;
      refresh();
      const ::Window wall = wallpaper();
      ASSERT_TRUE(wait_shown(wall, true)) << "round " << round;
      for (int check = 0; check < 2; ++check) {
        ASSERT_TRUE(client().window_manager_caught_up());
        EXPECT_LT(client().height_in_stack(wall), client().height_in_stack(dock))
            << "round " << round;
        if (other) {
          EXPECT_LT(client().height_in_stack(wall), client().height_in_stack(*other))
              << "round " << round;
        }
        // Shown, it is kept at the bottom at every refresh.
        refresh();
      }
      state_->settings.lock()->enabled = false;
      refresh();
      ASSERT_TRUE(wait_shown(wall, false)) << "round " << round;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(ThreeStarts, GtkClickableStarts, ::testing::Range(0, 3));

TEST_F(GtkWallpaper, IsPlacedAndSizedOnThePrimaryMonitor) {
  RandrMonitors monitors;
  monitors.define(kRightPrimary);
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    const Rect right{960, 0, 1920, 1080};
    EXPECT_EQ(desktop_->get_monitor_info(desktop_->primary_monitor())
                  .value_or(platform::MonitorInfo{})
                  .monitor,
              right);
    refresh();
    const ::Window wall = wallpaper();
    client().watch(wall);
    ASSERT_TRUE(wait_shown(wall, true));
    EXPECT_TRUE(client().wait_until(
        [&] { return desktop_->get_window_rect(WindowHandle{wall}) == right; }));
    EXPECT_EQ(desktop_->get_window_rect(WindowHandle{wall}), right);

    // Clickable, it is placed there too.
    state_->settings.lock()->clickable = true;
    ASSERT_TRUE(app_->run_on_main_and_wait([&] {
      attach_to_desktop(*app_, app_->get_window(kMainWindow), true);
      return true;
    }));
    EXPECT_TRUE(client().wait_until(
        [&] { return desktop_->get_window_rect(WindowHandle{wall}) == right; }));
    EXPECT_EQ(desktop_->get_window_rect(WindowHandle{wall}), right);
  });
}

TEST_F(GtkWallpaper, IsPlacedAgainWhenTheMonitorsChange) {
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    refresh();
    const ::Window wall = wallpaper();
    client().watch(wall);
    ASSERT_TRUE(wait_shown(wall, true));
    EXPECT_TRUE(client().wait_until(
        [&] { return desktop_->get_window_rect(WindowHandle{wall}) == kScreen; }));

    // Monitors defined while it is shown (the X server tells no client): the next refresh moves
    // it to the new primary one.
    RandrMonitors monitors;
    monitors.define(kRightPrimary);
    const Rect right{960, 0, 1920, 1080};
    refresh(1s);
    EXPECT_TRUE(client().wait_until(
        [&] { return desktop_->get_window_rect(WindowHandle{wall}) == right; }));
    EXPECT_EQ(desktop_->get_window_rect(WindowHandle{wall}), right);

    // The primary one made smaller.
    monitors.remove_all();
    monitors.define({"*small 1280/338x720/190+0+0 screen"});
    const Rect small{0, 0, 1280, 720};
    refresh(2s);
    EXPECT_TRUE(client().wait_until(
        [&] { return desktop_->get_window_rect(WindowHandle{wall}) == small; }));
    EXPECT_EQ(desktop_->get_window_rect(WindowHandle{wall}), small);

    // And back to the whole screen.
    monitors.remove_all();
    refresh(3s);
    EXPECT_TRUE(client().wait_until(
        [&] { return desktop_->get_window_rect(WindowHandle{wall}) == kScreen; }));
    EXPECT_EQ(desktop_->get_window_rect(WindowHandle{wall}), kScreen);
  });
}

// ---- Under each window manager (a ctest entry per window manager runs these) ----

// The window manager the display runs (tests/support/with-display.sh starts it), and what it
// does with the windows of the desktop.
struct WindowManager {
  std::string name;
  bool keeps_desktop_windows = true;  // lists the desktop window type as supported
  bool own_panel = false;             // shows a panel of its own (i3bar, a toolbar, a taskbar)
  bool root_menu = false;             // a right click on the bare desktop opens its menu
  bool desktop_layer = false;         // keeps desktop windows undecorated under the others
  bool tiles = false;                 // puts an ordinary window over the whole screen
};
WindowManager window_manager() {
  const char* named = std::getenv("ORVELLE_TEST_WM");
  const std::string name = named != nullptr ? named : "openbox";
  return {
      .name = name,
      .keeps_desktop_windows = name != "i3",
      .own_panel = name == "i3" || name == "fluxbox" || name == "icewm",
      .root_menu = name == "openbox" || name == "fluxbox" || name == "icewm",
      .desktop_layer = name == "openbox" || name == "marco" || name == "kwin" || name == "xfwm4",
      .tiles = name == "i3"};
}

class GtkWallpaperUnderWindowManagers : public GtkWallpaper {
 protected:
  void SetUp() override {
    if (std::getenv("ORVELLE_NO_WM") != nullptr) GTEST_SKIP() << "needs a window manager";
    GtkWallpaper::SetUp();
  }
  // Refreshes as the program does, every second of the clock the refresh is given, until
  // done() holds; what the refreshes wrote on standard error goes to `said`.
  bool refresh_until(const std::function<bool()>& done, std::string& said) {
    return client().wait_until(
        [&] {
          said += refresh(next_refresh_);
          next_refresh_ += 1s;
          return done();
        },
        250ms);
  }
  // A click of `button` at a point of the screen (xdotool, as a user's).
  static void click(int x, int y, int button) {
    const auto clicked = testing::run_command({"xdotool", "mousemove", std::to_string(x),
                                               std::to_string(y), "click", std::to_string(button)});
    EXPECT_EQ(clicked.exit_code, 0) << clicked.output;
  }
  // Whether the window with the keyboard focus is the wallpaper or inside it.
  bool wallpaper_focused(::Window wall) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(client().display(), &focus, &revert);
    return focus != 0 && focus != PointerRoot && client().top_of(focus) == client().top_of(wall);
  }

  const WindowManager manager_ = window_manager();
  std::chrono::steady_clock::duration next_refresh_ = 1s;
};

TEST_F(GtkWallpaperUnderWindowManagers, LiesUnderEveryWindowNeverFocusedAndARightClickGoesPast) {
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    client().watch_root();
    EXPECT_EQ(refresh(), "");
    const ::Window wall = wallpaper();
    ASSERT_TRUE(client().wait_until([&] { return client().height_on_screen(wall) >= 0; }));
    // Outside the hands of a window manager that would make it an ordinary window.
    EXPECT_EQ(client().override_redirect(wall), !manager_.keeps_desktop_windows) << manager_.name;
    std::string said;
    // Under the window manager's own panel, where it has one, as soon as it shows: GTK raises
    // a window it shows, and the next refresh may be a second away.
    if (manager_.own_panel) {
      EXPECT_TRUE(client().wait_until([&] { return client().height_on_screen(wall) == 0; }))
          << manager_.name << ": " << client().height_on_screen(wall);
    }
    // A click on the bare desktop goes to the desktop, not to the wallpaper or a frame of it;
    // a right click there opens the window manager's menu, where it has one.
    EXPECT_TRUE(refresh_until([&] { return client().pointer_goes_to_root(1500, 700); }, said))
        << manager_.name << ": " << client().describe_screen();
    if (manager_.root_menu) {
      const ::Window wall_top = client().top_of(wall);
      click(1500, 700, 3);
      EXPECT_TRUE(client().wait_until([&] {
        return std::ranges::any_of(client().mapped_on_root(),
                                   [&](::Window window) { return window != wall_top; });
      })) << manager_.name;
      (void)testing::run_command({"xdotool", "key", "Escape"});
    }

    // An ordinary window goes over it, and takes the focus it is given.
    const ::Window other = client().create("OrvelleTestApp", {100, 100, 700, 500});
    client().activate(other);
    // Tiled, the window and the bar cover it: once the window manager has tiled the window,
    // which may take a refresh or two after it is stacked.
    EXPECT_TRUE(refresh_until(
        [&] {
          return client().height_on_screen(other) > client().height_on_screen(wall) &&
                 client().height_on_screen(wall) >= 0 &&
                 (!manager_.tiles || count(said, kCoveredLine) > 0);
        },
        said))
        << manager_.name;
    EXPECT_FALSE(wallpaper_focused(wall)) << manager_.name;
    EXPECT_EQ(count(said, kCoveredLine), manager_.tiles ? 1u : 0u) << said;
  });
}

TEST_F(GtkWallpaperUnderWindowManagers, PausesUnderAWindowAndTheWindowManagersOwnPanel) {
  if (!window_manager().own_panel) GTEST_SKIP() << "the window manager shows no panel";
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    EXPECT_EQ(refresh(), "");
    const ::Window wall = wallpaper();
    ASSERT_TRUE(client().wait_until([&] { return client().height_on_screen(wall) >= 0; }));
    // Maximised (i3 tiles it over the whole screen but its bar).
    const ::Window other = client().create("OrvelleTestApp", {100, 100, 700, 500});
    client().maximise(other);
    std::string said;
    EXPECT_TRUE(refresh_until([&] { return state_->occluded.get(); }, said))
        << manager_.name << ": " << client().describe_screen();
    EXPECT_EQ(count(said, kCoveredLine), 1u) << said;
    EXPECT_EQ(next_record(), (json{{"occluded", true}}));
    // The panel is what was left: the window alone does not cover the wallpaper.
    const auto rect = desktop_->get_window_rect(WindowHandle{other});
    ASSERT_TRUE(rect.has_value());
    EXPECT_NE(*rect, kScreen) << manager_.name;

    client().destroy(other);
    EXPECT_TRUE(refresh_until([&] { return !state_->occluded.get(); }, said)) << manager_.name;
    EXPECT_EQ(count(said, kVisibleLine), 1u) << said;
  });
}

TEST_F(GtkWallpaperUnderWindowManagers, PausesUnderAMaximisedWindowBesideADockUnlessItStaysSeen) {
  // Window managers with panels of their own, or that tile, place the window their own way.
  if (window_manager().own_panel || window_manager().tiles) {
    GTEST_SKIP() << "the window manager places maximised windows its own way";
  }
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    const ::Window dock = client().create_dock(40);
    EXPECT_EQ(refresh(), "");
    const ::Window wall = wallpaper();
    ASSERT_TRUE(client().wait_until([&] {
      return client().height_on_screen(wall) >= 0 && client().height_on_screen(dock) >= 0;
    }));
    std::string said;
    // With xterm's size steps (its base and its default font's character cell), and without.
    for (const bool steps : {true, false}) {
      const ::Window other = client().create("OrvelleTestApp", {100, 100, 700, 500}, false);
      if (steps) client().ask_size_steps(other, 4, 4, 6, 13);
      client().show(other);
      client().maximise(other);
      ASSERT_TRUE(client().wait_until([&] {
        return client().has(other, "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT") &&
               client().has(other, "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_HORZ");
      }));
      // Until the window manager has maximised the frame (some move it a while after they
      // write its state): as large as the space the dock leaves, but for less than one step.
      const int step_width = steps ? 6 : 1;
      const int step_height = steps ? 13 : 1;
      Rect frame;
      Rect bar;
      ASSERT_TRUE(client().wait_until(
          [&] {
            frame = client().on_screen(other);
            bar = client().on_screen(dock);
            return frame.width() > kScreen.width() - step_width &&
                   frame.height() > bar.top - kScreen.top - step_height;
          },
          250ms))
          << manager_.name << ": " << client().describe_screen();
      const std::string where = manager_.name + (steps ? ", in size steps: " : ": ") +
                                client().describe_screen() + "\n" + said;
      // What the window and the dock leave of the screen shows the wallpaper.
      const bool gap = frame.left > kScreen.left || frame.top > kScreen.top ||
                       frame.right < kScreen.right || frame.bottom < bar.top;
      // KWin keeps a maximised window a whole number of its size steps, in the middle of the
      // space it has: a column of the wallpaper stays seen at each side, a few rows above the
      // dock.
      if (manager_.name == "kwin") {
        EXPECT_EQ(gap, steps) << where;
      }
      if (gap) {
        EXPECT_TRUE(client().wait_until([&] { return client().shows_colour(kPageColour); }, 250ms))
            << where;
        said += refresh(next_refresh_ += 1s);
        EXPECT_FALSE(state_->occluded.get()) << where;
      } else {
        EXPECT_TRUE(refresh_until([&] { return state_->occluded.get(); }, said)) << where;
      }
      client().destroy(other);
      EXPECT_TRUE(refresh_until([&] { return !state_->occluded.get(); }, said)) << where;
    }
  });
}

TEST_F(GtkWallpaperUnderWindowManagers, StaysAboveAFileManagersDesktopWindowClickedOn) {
  // Where file managers draw the desktop (Xfce's, LXDE's, MATE's and KDE's window managers).
  if (!window_manager().desktop_layer) GTEST_SKIP() << "no file manager's desktop there";
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    const ::Window icons = client().create_desktop_window(kScreen);
    const ::Window other = client().create("OrvelleTestApp", {100, 100, 700, 500});
    ASSERT_TRUE(client().wait_until([&] {
      return client().height_on_screen(icons) >= 0 && client().height_on_screen(other) >= 0;
    }));
    std::string said = refresh();
    const ::Window wall = wallpaper();
    const auto above_icons = [&] {
      return client().height_on_screen(wall) > client().height_on_screen(icons) &&
             client().height_on_screen(wall) < client().height_on_screen(other) &&
             client().height_on_screen(icons) >= 0;
    };
    // And the screen shows it so: the page on the bare desktop, the window over it. A compositing
    // manager (xfwm4's) draws the windows in the order it holds them to be stacked, which may be
    // other than the server's.
    const auto seen_so = [&] {
      return above_icons() && client().colour_at(1500, 900) == kPageColour &&
             client().colour_at(400, 300) == kWindowColour;
    };
    const auto heights = [&] {
      std::ostringstream colours;
      colours << std::hex << "; the screen shows " << client().colour_at(1500, 900)
              << " on the bare desktop, " << client().colour_at(400, 300) << " in the window";
      return manager_.name + ": wallpaper " + std::to_string(client().height_on_screen(wall)) +
             ", icons " + std::to_string(client().height_on_screen(icons)) + ", window " +
             std::to_string(client().height_on_screen(other)) + " (" + std::to_string(wall) + " " +
             std::to_string(icons) + " " + std::to_string(other) + ") " +
             client().describe_screen() + colours.str() + "\n" + said;
    };
    ASSERT_TRUE(refresh_until(seen_so, said)) << heights();
    // The line is said once it is so.
    EXPECT_TRUE(refresh_until([&] { return count(said, kAboveIconsLine) == 1; }, said)) << said;

    // A click on the file manager's desktop raises it (the window manager does).
    for (int round = 0; round < 2; ++round) {
      click(1500, 900, 1);
      EXPECT_TRUE(refresh_until(seen_so, said)) << heights() << " round " << round;
      // And it stays there.
      for (int again = 0; again < 3; ++again)
        said += refresh(next_refresh_ += 1s);
      EXPECT_TRUE(seen_so()) << heights() << " round " << round;
    }
    EXPECT_FALSE(state_->occluded.get()) << said;
    EXPECT_EQ(count(said, kAboveIconsLine), 1u) << said;
    EXPECT_FALSE(wallpaper_focused(wall)) << manager_.name;
  });
}

TEST_F(GtkWallpaperUnderWindowManagers, ClickableItTakesClicksUnderEveryWindow) {
  state_->settings.lock()->clickable = true;
  run([&] {
    ASSERT_EQ(next_record(), (json{{"ready", true}}));
    refresh();
    const ::Window wall = wallpaper();
    ASSERT_TRUE(client().wait_until([&] { return client().height_on_screen(wall) >= 0; }));
    EXPECT_EQ(client().override_redirect(wall), !manager_.keeps_desktop_windows) << manager_.name;
    // Its page takes clicks where no other window lies over it, and never the focus.
    std::string said;
    ASSERT_TRUE(refresh_until(
        [&] { return desktop_->get_window_rect(WindowHandle{wall}) == kScreen; }, said))
        << manager_.name << ": " << client().describe_screen();
    EXPECT_EQ(click_page(1500, 700), (json{{"clicked", {1500, 700}}}));
    EXPECT_FALSE(wallpaper_focused(wall)) << manager_.name;
    const ::Window other = client().create("OrvelleTestApp", {100, 100, 700, 500});
    client().activate(other);
    EXPECT_TRUE(refresh_until(
        [&] {
          return client().height_on_screen(other) > client().height_on_screen(wall) &&
                 client().height_on_screen(wall) >= 0;
        },
        said))
        << manager_.name;
    EXPECT_FALSE(wallpaper_focused(wall)) << manager_.name;
  });
}

}  // namespace

namespace testing {
INSTANTIATE_TYPED_TEST_SUITE_P(X11, Win32Contract, ::testing::Types<X11Driver>);
}  // namespace testing

}  // namespace orvelle
