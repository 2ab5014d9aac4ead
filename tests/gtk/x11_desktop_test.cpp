// The windowing layer on a real X server with a real window manager (Xvfb and openbox): the
// contract every backend keeps, against windows of another X client, and the wallpaper of the
// GTK shell placed, shown and tested for cover by the desktop refresh.
#include "platform/linux/x11/x11_desktop.h"

#include <brotli/encode.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/context.h"
#include "desktop/attach.h"
#include "desktop/wallpaper.h"
#include "platform/linux/gtk/gtk_app.h"
#include "platform/linux/x11/monitors.h"
#include "shell/app_state.h"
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
    // Placed where asked, not where the window manager would put it.
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = rect.left;
    size.y = rect.top;
    size.width = rect.width();
    size.height = rect.height();
    XSetWMNormalHints(display_, window, &size);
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

  void to_workspace(::Window window, long workspace) {
    ask_window_manager(window, "_NET_WM_DESKTOP", {workspace, 1});
  }

  // A full-screen window of the desktop type, as a file manager that draws the icons makes.
  ::Window create_desktop_window(const Rect& rect) {
    const ::Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), rect.left,
                                                rect.top, static_cast<unsigned>(rect.width()),
                                                static_cast<unsigned>(rect.height()), 0, 0, 0);
    const long type = static_cast<long>(atom("_NET_WM_WINDOW_TYPE_DESKTOP"));
    XChangeProperty(display_, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    std::string instance = "orvelle-test";
    std::string class_name = "OrvelleTestIcons";
    XClassHint hint{instance.data(), class_name.data()};
    XSetClassHint(display_, window, &hint);
    XSelectInput(display_, window, StructureNotifyMask | PropertyChangeMask);
    XMapWindow(display_, window);
    XFlush(display_);
    return window;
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
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      items.assign(values, values + count);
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

  // True once done() holds; done() is asked again whenever this client hears of a change.
  bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (XPending(display_) == 0) {
        pollfd ready{ConnectionNumber(display_), POLLIN, 0};
        poll(&ready, 1, static_cast<int>(left.count()));
      }
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
      }
    }
    return true;
  }

 private:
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

constexpr Rect kScreen{0, 0, 1920, 1080};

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
      const std::string command = "xrandr --setmonitor " + monitor;
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      std::string name = monitor.substr(0, monitor.find(' '));
      if (name.starts_with('*')) name.erase(0, 1);
      names_.push_back(name);
    }
  }
  void remove_all() {
    for (const auto& name : names_) {
      const std::string command = "xrandr --delmonitor " + name;
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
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

TEST(X11Walk, OnlyShownWindowsOnThisWorkspaceThatTakeClicksCover) {
  const struct Case {
    const char* name;
    std::function<void(X11Driver&, WindowHandle)> change;
    bool covers;
  } cases[] = {
      {"an ordinary window over the screen", {}, true},
      {"minimised", [](X11Driver& d, WindowHandle w) { d.minimise(w); }, false},
      {"on another workspace", [](X11Driver& d, WindowHandle w) { d.to_other_workspace(w); },
       false},
      {"click-through",
       [](X11Driver& d, WindowHandle w) {
         ASSERT_TRUE(d.layer()
                         .set_window_long_ptr(w, win32::kGwlExStyle, win32::kWsExTransparent)
                         .has_value());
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
    const WindowHandle above = driver.open("OrvelleTestApp", {0, 0, 800, 600});
    ASSERT_TRUE(layer
                    .set_window_pos(above, platform::InsertAfter::top, -10, -10, 1940, 1100,
                                    win32::kSwpNoZOrder)
                    .has_value());
    ASSERT_TRUE(driver.wait_until([&] {
      const auto rect = layer.dwm_extended_frame_bounds(above);
      return rect && rect->left <= 0 && rect->top <= 0 && rect->right >= 1920 &&
             rect->bottom >= 1080;
    }));
    if (c.change) c.change(driver, above);
    EXPECT_TRUE(driver.wait_until([&] { return covered(layer, wallpaper) == c.covers; })) << c.name;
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

TEST(X11Desktop, ARealDesktopWindowHostsTheIconViewAndTheWallpaperGoesUnderIt) {
  X11Driver driver;
  auto& layer = driver.layer();
  OtherClient& client = driver.client();
  const WindowHandle progman = layer.find_window(win32::kProgman);
  ASSERT_NE(layer.find_window_ex(progman, kNoWindow, win32::kIconView), kNoWindow);

  const WindowHandle icons{client.create_desktop_window(kScreen)};
  ASSERT_TRUE(driver.wait_until([&] { return layer.find_window("OrvelleTestIcons") == icons; }));
  EXPECT_EQ(layer.find_window_ex(progman, kNoWindow, win32::kIconView), kNoWindow);
  const WindowHandle view = layer.find_window_ex(icons, kNoWindow, win32::kIconView);
  ASSERT_NE(view, kNoWindow);
  EXPECT_EQ(layer.get_parent(view), icons);
  const WindowHandle worker = layer.find_window_ex(kNoWindow, icons, win32::kWorkerW);
  ASSERT_NE(worker, kNoWindow);

  // Attached while hidden, as the refresh does before it shows the wallpaper.
  const ::Window wall = client.create("OrvelleTestWallpaper", {0, 0, 800, 600}, false);
  const WindowHandle wallpaper{wall};
  ASSERT_TRUE(layer.set_parent(wallpaper, worker).has_value());
  client.show(wall);
  const auto xid = [](WindowHandle window) { return static_cast<::Window>(window); };
  // Mapped, it comes on top of the desktop windows; the layer's next call puts it back under.
  EXPECT_TRUE(driver.wait_until([&] {
    return layer.get_parent(wallpaper) == worker && layer.is_window_visible(wallpaper) &&
           client.height_in_stack(wall) >= 0 &&
           client.height_in_stack(wall) < client.height_in_stack(xid(icons));
  }));
  EXPECT_TRUE(client.has(wall, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP"));
  EXPECT_TRUE(client.has(wall, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_FALSE(layer.is_iconic(wallpaper));
}

// ---- The GTK shell's wallpaper on the desktop ----

// A page that tells the test when it listens, and every "occluded" it hears.
constexpr char kPage[] = R"HTML(<!doctype html>
<html><body style="margin:0;background:#224466">
<script>
  const record = (details) => nativeBridge.core.invoke("record", details);
  nativeBridge.event.listen("occluded", (event) => record({ occluded: event.payload }))
      .then(() => record({ ready: true }));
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

std::size_t count(const std::string& text, const std::string& line) {
  std::size_t found = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
    ++found;
  return found;
}

const std::string kCoveredLine = "[wallpaper] covered by windows; pausing\n";
const std::string kVisibleLine = "[wallpaper] visible; resuming\n";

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

TEST_F(GtkWallpaper, ClickableItIsAnUndecoratedWindowKeptBelowTheOthers) {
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
    EXPECT_TRUE(client().has(wall, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL"));
    EXPECT_EQ(client().property(wall, "_NET_FRAME_EXTENTS"),
              (std::vector<unsigned long>{0, 0, 0, 0}));
    EXPECT_EQ(desktop_->get_window_rect(WindowHandle{wall}), kScreen);
    EXPECT_EQ(desktop_->get_parent(WindowHandle{wall}), kNoWindow);
  });
}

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

}  // namespace

namespace testing {
INSTANTIATE_TYPED_TEST_SUITE_P(X11, Win32Contract, ::testing::Types<X11Driver>);
}  // namespace testing

}  // namespace orvelle
