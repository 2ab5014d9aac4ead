// What every backend of the windowing layer does alike, as one test body run against each. A
// Driver stands for the rest of the desktop:
//   platform::Win32& layer();                      the backend under test
//   WindowHandle open(std::string class_name, Rect rect);
//                                                  a window of another program, shown on top
//   void minimise(WindowHandle); void to_other_workspace(WindowHandle); void close(WindowHandle);
//                                                  as the user would, through the desktop
//   bool wait_until(const std::function<bool()>& done);
//                                                  true once done() holds (re-checked whenever the
//                                                  desktop reports a change); false if it never did
// Each test gets a fresh Driver; the primary monitor is 1920x1080 at the origin.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace orvelle::platform {
// gtest finds PrintTo by argument-dependent lookup, so these overloads sit in the namespace of
// Rect and Point to make failed comparisons print coordinates.
inline void PrintTo(const Rect& rect, std::ostream* out) {
  *out << "(" << rect.left << ", " << rect.top << ", " << rect.right << ", " << rect.bottom << ")";
}
inline void PrintTo(const Point& point, std::ostream* out) {
  *out << "(" << point.x << ", " << point.y << ")";
}
}  // namespace orvelle::platform

namespace orvelle::testing {

using platform::InsertAfter;
using platform::kNoMonitor;
using platform::kNoWindow;
using platform::Point;
using platform::Rect;
using platform::WindowHandle;
namespace win32 = platform::win32;

// gtest builds a new fixture for each test, which gives each test its fresh Driver; tests reach
// members through this-> because the base depends on the type parameter.
template <class Driver>
class Win32Contract : public ::testing::Test {
 protected:
  // Returns true for every window so the enumeration never stops early, collecting all top-level
  // windows top first; a failed enumeration is recorded as a test failure and yields what was
  // gathered.
  std::vector<WindowHandle> top_level() {
    std::vector<WindowHandle> windows;
    EXPECT_TRUE(driver.layer()
                    .enum_windows([&](WindowHandle window) {
                      windows.push_back(window);
                      return true;
                    })
                    .has_value());
    return windows;
  }
  // Position in the Z-order from the top; the list's size when absent.
  std::ptrdiff_t rank(WindowHandle window) {
    const auto windows = top_level();
    // With windows [a, b, c], rank(b) is 1 and a window not listed gets 3, so an absent window
    // ranks below every present one.
    return std::ranges::find(windows, window) - windows.begin();
  }
  std::intptr_t ex_style(WindowHandle window) {
    // A failed read gives -1, all bits set, so a mask test such as ex_style(w) & styles then sees
    // every style and a check for none of them fails rather than passing.
    return driver.layer().get_window_long_ptr(window, win32::kGwlExStyle).value_or(-1);
  }
  // The WorkerW right behind the window that hosts the icon view, once the shell was asked.
  WindowHandle worker() {
    auto& layer = driver.layer();
    // Progman must exist before it can be asked; the request is sent with the arguments shown and
    // waits up to a second.
    const WindowHandle progman = layer.find_window(win32::kProgman);
    EXPECT_NE(progman, kNoWindow);
    EXPECT_TRUE(layer
                    .send_message_timeout(progman, win32::kSpawnWorker, 0x0D, 1, win32::kSmtoNormal,
                                          std::chrono::milliseconds(1000))
                    .has_value());
    // The icon-view host is found as a top-level window with an icon-view child; find_window_ex
    // with no parent and that window as start searches the top-level windows after it in Z-order
    // for a WorkerW.
    for (const WindowHandle window : top_level()) {
      if (layer.find_window_ex(window, kNoWindow, win32::kIconView) != kNoWindow) {
        return layer.find_window_ex(kNoWindow, window, win32::kWorkerW);
      }
    }
    // Without an icon-view host there is no worker to return; callers assert on this.
    return kNoWindow;
  }

  Driver driver;
};

TYPED_TEST_SUITE_P(Win32Contract);

TYPED_TEST_P(Win32Contract, ListsTopLevelWindowsFromTheTopDown) {
  const WindowHandle lower = this->driver.open("OrvelleTestA", {100, 100, 500, 400});
  const WindowHandle upper = this->driver.open("OrvelleTestB", {200, 200, 600, 500});
  // The later window comes on top, once a real window manager has got round to it.
  std::vector<WindowHandle> windows;
  // Iterators into windows, compared to say which window is higher; end() means absent.
  const auto at = [&](WindowHandle window) { return std::ranges::find(windows, window); };
  // Each pass refreshes windows, so after wait_until the list is the last one checked, whether it
  // passed or not.
  EXPECT_TRUE(this->driver.wait_until([&] {
    windows = this->top_level();
    return at(upper) != windows.end() && at(lower) != windows.end() && at(upper) < at(lower);
  }));
  // These asserts stop the test before comparing positions when a window never appeared, since
  // end() would make the order check meaningless.
  ASSERT_NE(at(upper), windows.end());
  ASSERT_NE(at(lower), windows.end());
  EXPECT_LT(at(upper), at(lower));
  // The desktop shell lies under every other window.
  const WindowHandle progman = this->driver.layer().find_window(win32::kProgman);
  EXPECT_LT(at(lower), at(progman));

  int visited = 0;
  EXPECT_TRUE(this->driver.layer()
                  .enum_windows([&](WindowHandle) {
                    ++visited;
                    // Returning false stops the walk after the first window, so exactly one visit
                    // shows the callback's result is honoured.
                    return false;
                  })
                  .has_value());
  EXPECT_EQ(visited, 1);
}

TYPED_TEST_P(Win32Contract, FindsWindowsByClassInZOrder) {
  auto& layer = this->driver.layer();
  // Both windows share a class, so the searches can tell them apart only by Z-order.
  const WindowHandle first = this->driver.open("OrvelleTestSame", {0, 0, 300, 200});
  const WindowHandle second = this->driver.open("OrvelleTestSame", {50, 50, 350, 250});
  // The later window comes on top, once a real window manager has got round to it.
  EXPECT_TRUE(this->driver.wait_until(
      [&] { return layer.find_window_ex(kNoWindow, second, "OrvelleTestSame") == first; }));
  // find_window gives the topmost of the class, and find_window_ex continues after the given
  // window: after second comes first, after first nothing.
  EXPECT_EQ(layer.find_window("OrvelleTestSame"), second);
  EXPECT_EQ(layer.find_window_ex(kNoWindow, second, "OrvelleTestSame"), first);
  EXPECT_EQ(layer.find_window_ex(kNoWindow, first, "OrvelleTestSame"), kNoWindow);
  EXPECT_EQ(layer.find_window("OrvelleTestNobody"), kNoWindow);
  // A window to start after that is not in the list finds nothing.
  EXPECT_EQ(layer.find_window_ex(kNoWindow, WindowHandle{0x7777}, "OrvelleTestSame"), kNoWindow);
}

TYPED_TEST_P(Win32Contract, PlacesWindowsByTheirOuterRectangle) {
  auto& layer = this->driver.layer();
  const WindowHandle window = this->driver.open("OrvelleTestA", {100, 100, 500, 400});
  // x, y, width and height are 200, 150, 640 and 480, so the outer rectangle runs from 200, 150 to
  // 200+640=840, 150+480=630.
  ASSERT_TRUE(layer
                  .set_window_pos(window, InsertAfter::top, 200, 150, 640, 480,
                                  win32::kSwpNoZOrder | win32::kSwpNoActivate)
                  .has_value());
  const Rect wanted{200, 150, 840, 630};
  EXPECT_TRUE(this->driver.wait_until([&] { return layer.get_window_rect(window) == wanted; }));
  EXPECT_EQ(layer.get_window_rect(window), wanted);
  // Frame bounds are checked only where the backend reports them, and then must equal the outer
  // rectangle.
  if (const auto bounds = layer.dwm_extended_frame_bounds(window)) {
    EXPECT_EQ(*bounds, wanted);
  }

  // Moving alone keeps the size; sizing alone keeps the place.
  ASSERT_TRUE(layer
                  .set_window_pos(window, InsertAfter::top, 10, 20, 0, 0,
                                  win32::kSwpNoSize | win32::kSwpNoZOrder)
                  .has_value());
  // Moving to 10, 20 keeps 640 by 480, giving a right edge of 650 and a bottom of 500.
  EXPECT_TRUE(this->driver.wait_until([&] {
    return layer.get_window_rect(window) == Rect{10, 20, 650, 500};
  }));
  ASSERT_TRUE(layer
                  .set_window_pos(window, InsertAfter::top, 0, 0, 300, 200,
                                  win32::kSwpNoMove | win32::kSwpNoZOrder)
                  .has_value());
  // Sizing to 300 by 200 keeps the corner at 10, 20, giving 310 and 220.
  EXPECT_TRUE(this->driver.wait_until([&] {
    return layer.get_window_rect(window) == Rect{10, 20, 310, 220};
  }));
}

TYPED_TEST_P(Win32Contract, KeepsAWindowAtTheBottom) {
  auto& layer = this->driver.layer();
  const WindowHandle lower = this->driver.open("OrvelleTestA", {0, 0, 400, 300});
  const WindowHandle upper = this->driver.open("OrvelleTestB", {0, 0, 400, 300});
  // The starting order is asserted so the later check shows a change, not the opening state; a
  // lower rank is higher up.
  ASSERT_LT(this->rank(upper), this->rank(lower));
  ASSERT_TRUE(layer
                  .set_window_pos(upper, InsertAfter::bottom, 0, 0, 0, 0,
                                  win32::kSwpNoSize | win32::kSwpNoMove | win32::kSwpNoActivate)
                  .has_value());
  EXPECT_TRUE(this->driver.wait_until([&] { return this->rank(upper) > this->rank(lower); }));
  // Still above the desktop shell.
  EXPECT_LT(this->rank(upper), this->rank(layer.find_window(win32::kProgman)));
}

TYPED_TEST_P(Win32Contract, ShowsAndHidesAnotherProgramsWindow) {
  auto& layer = this->driver.layer();
  const WindowHandle window = this->driver.open("OrvelleTestA", {0, 0, 400, 300});
  // Driver windows open shown, so the first check needs no wait.
  EXPECT_TRUE(layer.is_window_visible(window));
  ASSERT_TRUE(layer.show_window(window, win32::kSwHide).has_value());
  EXPECT_TRUE(this->driver.wait_until([&] { return !layer.is_window_visible(window); }));
  ASSERT_TRUE(layer.show_window(window, win32::kSwShowNoActivate).has_value());
  EXPECT_TRUE(this->driver.wait_until([&] { return layer.is_window_visible(window); }));
  // Only the hide and show-without-activating commands are expected to succeed here; the command
  // value below must be refused.
  EXPECT_FALSE(layer.show_window(window, 3).has_value()) << "SW_MAXIMIZE is not supported";
}

TYPED_TEST_P(Win32Contract, TellsMinimisedAndCloakedWindowsApart) {
  auto& layer = this->driver.layer();
  const WindowHandle plain = this->driver.open("OrvelleTestA", {0, 0, 400, 300});
  const WindowHandle minimised = this->driver.open("OrvelleTestB", {0, 0, 400, 300});
  const WindowHandle elsewhere = this->driver.open("OrvelleTestC", {0, 0, 400, 300});
  // One window is minimised and one moved to another workspace, so each state is checked against
  // the other and against the untouched window.
  this->driver.minimise(minimised);
  this->driver.to_other_workspace(elsewhere);
  EXPECT_TRUE(this->driver.wait_until([&] { return layer.is_iconic(minimised); }));
  // A minimised window is still a visible one.
  EXPECT_TRUE(layer.is_window_visible(minimised));
  EXPECT_TRUE(this->driver.wait_until(
      [&] { return layer.dwm_cloaked(elsewhere) == win32::kDwmCloakedShell; }));
  EXPECT_FALSE(layer.is_iconic(plain));
  // Neither the untouched nor the minimised window reports cloaking, and the cloaked one is not
  // minimised.
  EXPECT_EQ(layer.dwm_cloaked(plain), 0u);
  EXPECT_EQ(layer.dwm_cloaked(minimised), 0u);
  EXPECT_FALSE(layer.is_iconic(elsewhere));
}

TYPED_TEST_P(Win32Contract, SetsAndReadsTheExtendedStyle) {
  auto& layer = this->driver.layer();
  const WindowHandle window = this->driver.open("OrvelleTestA", {0, 0, 400, 300});
  const std::intptr_t styles =
      win32::kWsExToolWindow | win32::kWsExNoActivate | win32::kWsExTransparent;
  EXPECT_EQ(this->ex_style(window) & styles, 0);
  // The setter returns the value from before the call, which held none of the three styles.
  const auto previous = layer.set_window_long_ptr(window, win32::kGwlExStyle, styles);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(*previous & styles, 0);
  EXPECT_TRUE(this->driver.wait_until([&] { return (this->ex_style(window) & styles) == styles; }));
  // The second set replaces the whole value rather than adding bits, so the transparent bit must
  // clear while the other two stay.
  ASSERT_TRUE(layer
                  .set_window_long_ptr(window, win32::kGwlExStyle,
                                       win32::kWsExToolWindow | win32::kWsExNoActivate)
                  .has_value());
  EXPECT_TRUE(this->driver.wait_until([&] {
    return (this->ex_style(window) & styles) == (win32::kWsExToolWindow | win32::kWsExNoActivate);
  }));
  // Only the extended-style index is accepted; reading any other index fails.
  EXPECT_FALSE(layer.get_window_long_ptr(window, -16).has_value()) << "GWL_STYLE";
}

TYPED_TEST_P(Win32Contract, ParentsAWindowToTheDesktopsWorkerW) {
  auto& layer = this->driver.layer();
  const WindowHandle worker = this->worker();
  ASSERT_NE(worker, kNoWindow);
  // The worker sits directly below Progman in the top-level list.
  EXPECT_EQ(this->rank(worker), this->rank(layer.find_window(win32::kProgman)) + 1);
  const WindowHandle window = this->driver.open("OrvelleTestA", {0, 0, 400, 300});

  // set_parent returns the previous parent: none here, the worker at the second call.
  EXPECT_EQ(layer.set_parent(window, worker), kNoWindow);
  EXPECT_EQ(layer.get_parent(window), worker);
  EXPECT_EQ(layer.get_ancestor(window, win32::kGaRoot), worker);
  EXPECT_EQ(layer.get_ancestor(window, win32::kGaParent), worker);
  EXPECT_EQ(layer.find_window_ex(worker, kNoWindow, "OrvelleTestA"), window);
  // A child leaves the top-level list, so rank returns the list's size.
  EXPECT_EQ(this->rank(window), static_cast<std::ptrdiff_t>(this->top_level().size()));
  // The WorkerW covers the virtual screen, whose corner is the primary monitor's here.
  EXPECT_EQ(layer.screen_to_client(worker, {10, 20}), (Point{10, 20}));
  EXPECT_EQ(layer.get_window_rect(worker), (Rect{0, 0, 1920, 1080}));

  EXPECT_EQ(layer.set_parent(window, kNoWindow), worker);
  EXPECT_EQ(layer.get_parent(window), kNoWindow);
  EXPECT_EQ(layer.get_ancestor(window, win32::kGaRoot), window);
  // Unparented, the window is top-level again and ranks inside the list.
  EXPECT_LT(this->rank(window), static_cast<std::ptrdiff_t>(this->top_level().size()));
  // A window cannot be made its own parent; the call fails.
  EXPECT_FALSE(layer.set_parent(window, window).has_value());
}

TYPED_TEST_P(Win32Contract, FindsThePrimaryMonitorAtTheOrigin) {
  auto& layer = this->driver.layer();
  // The origin lies on the primary monitor, so the monitor found there must be the one
  // primary_monitor() gives.
  const auto primary = layer.monitor_from_point({0, 0}, win32::kMonitorDefaultToPrimary);
  EXPECT_EQ(layer.primary_monitor(), primary);
  const auto info = layer.get_monitor_info(primary);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->primary);
  EXPECT_EQ(info->monitor, (Rect{0, 0, 1920, 1080}));
  // A point off every monitor gives kNoMonitor only under the default-to-null flag; the primary
  // and nearest flags still give the primary for points off the screen.
  EXPECT_EQ(layer.monitor_from_point({-5000, -5000}, win32::kMonitorDefaultToNull), kNoMonitor);
  EXPECT_EQ(layer.monitor_from_point({-5000, -5000}, win32::kMonitorDefaultToPrimary), primary);
  EXPECT_EQ(layer.monitor_from_point({9000, 10}, win32::kMonitorDefaultToNearest), primary);
  // kNoMonitor has no information to return, so the call fails.
  EXPECT_FALSE(layer.get_monitor_info(kNoMonitor).has_value());
}

TYPED_TEST_P(Win32Contract, AWindowThatIsGoneFailsEveryCall) {
  auto& layer = this->driver.layer();
  const WindowHandle window = this->driver.open("OrvelleTestGone", {0, 0, 400, 300});
  this->driver.close(window);
  // Closing goes through the desktop and may finish later, so the test waits until the rectangle
  // can no longer be read before checking the rest.
  EXPECT_TRUE(this->driver.wait_until([&] { return !layer.get_window_rect(window); }));
  EXPECT_FALSE(layer.is_window_visible(window));
  EXPECT_FALSE(layer.is_iconic(window));
  // Calls that return a handle give kNoWindow for a gone window; the others fail.
  EXPECT_EQ(layer.get_parent(window), kNoWindow);
  EXPECT_EQ(layer.get_ancestor(window, win32::kGaRoot), kNoWindow);
  EXPECT_EQ(layer.find_window("OrvelleTestGone"), kNoWindow);
  EXPECT_FALSE(layer.get_window_long_ptr(window, win32::kGwlExStyle).has_value());
  EXPECT_FALSE(layer
                   .set_window_pos(window, InsertAfter::bottom, 0, 0, 0, 0,
                                   win32::kSwpNoSize | win32::kSwpNoMove)
                   .has_value());
  EXPECT_FALSE(layer.dwm_cloaked(window).has_value());
  EXPECT_FALSE(layer.dwm_extended_frame_bounds(window).has_value());
  EXPECT_FALSE(layer.screen_to_client(window, {0, 0}).has_value());
  EXPECT_FALSE(layer.set_parent(window, kNoWindow).has_value());
  // And the null handle names no window at all.
  EXPECT_FALSE(layer.get_window_rect(kNoWindow).has_value());
  EXPECT_FALSE(layer.show_window(kNoWindow, win32::kSwHide).has_value());
}

// gtest requires each TYPED_TEST_P above to be named here before the suite can be instantiated for
// a Driver.
REGISTER_TYPED_TEST_SUITE_P(Win32Contract, ListsTopLevelWindowsFromTheTopDown,
                            FindsWindowsByClassInZOrder, PlacesWindowsByTheirOuterRectangle,
                            KeepsAWindowAtTheBottom, ShowsAndHidesAnotherProgramsWindow,
                            TellsMinimisedAndCloakedWindowsApart, SetsAndReadsTheExtendedStyle,
                            ParentsAWindowToTheDesktopsWorkerW, FindsThePrimaryMonitorAtTheOrigin,
                            AWindowThatIsGoneFailsEveryCall);

}  // namespace orvelle::testing
