// The windowing layer on a real X server with a real window manager (Xvfb and openbox): the
// contract every backend keeps, against windows of another X client, and the wallpaper of the
// GTK shell placed, shown and tested for cover by the desktop refresh.
#include "platform/linux/x11/x11_desktop.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/win32_contract.h"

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

  ::Window create(const std::string& class_name, const Rect& rect) {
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
    XMapWindow(display_, window);
    XFlush(display_);
    return window;
  }

  void minimise(::Window window) {
    XIconifyWindow(display_, window, DefaultScreen(display_));
    XFlush(display_);
  }

  // Asks the window manager to maximise the window.
  void maximise(::Window window) {
    send_state(window, 1, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
  }

  void to_workspace(::Window window, long workspace) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "_NET_WM_DESKTOP", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = workspace;
    event.xclient.data.l[1] = 1;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
  }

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
  void send_state(::Window window, long action, const char* first, const char* second) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = action;
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, first, False));
    event.xclient.data.l[2] = static_cast<long>(XInternAtom(display_, second, False));
    event.xclient.data.l[3] = 1;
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

  // Returns once the window manager manages the window and lists it.
  WindowHandle open(const std::string& class_name, const Rect& rect) {
    const WindowHandle window{client_.create(class_name, rect)};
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

}  // namespace

namespace testing {
INSTANTIATE_TYPED_TEST_SUITE_P(X11, Win32Contract, ::testing::Types<X11Driver>);
}  // namespace testing

}  // namespace orvelle
