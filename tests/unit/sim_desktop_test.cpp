// The simulated desktop: the windowing contract every backend keeps, and what only the
// simulation does (the shell's answer to its message, own windows through the shell, failures
// on demand).
#include "backends/sim/win32_sim.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "support/win32_contract.h"

namespace orvelle {
namespace {

using platform::Rect;
using platform::WindowHandle;
using platform::sim::SimApp;
using platform::sim::SimCall;
using platform::sim::SimDesktop;
using platform::sim::SimWindowRecord;
namespace win32 = platform::win32;

// The rest of the simulated desktop, for the contract: a shell, and windows a test adds.
class SimDriver {
 public:
  // Each driver begins with the shell window in place, before any window a contract test opens.
  SimDriver() { desktop_.add_shell(); }
  platform::Win32& layer() { return desktop_; }
  WindowHandle open(std::string class_name, Rect rect) {
    // The handle the desktop assigns here is the one tests later pass to minimise,
    // to_other_workspace and close.
    return desktop_.add_window({.class_name = std::move(class_name), .rect = rect});
  }
  void minimise(WindowHandle window) {
    // Minimising is modelled by the iconic flag alone, and moving to another workspace only sets
    // cloaked.
    desktop_.change(window, [](SimWindowRecord& record) { record.iconic = true; });
  }
  void to_other_workspace(WindowHandle window) {
    desktop_.change(window, [](SimWindowRecord& record) { record.cloaked = true; });
  }
  void close(WindowHandle window) { desktop_.remove_window(window); }
  // Every change is made at once.
  bool wait_until(const std::function<bool()>& done) { return done(); }

 private:
  SimDesktop desktop_;
};

}  // namespace

namespace testing {
// Runs the shared Win32Contract tests against SimDriver under the Sim prefix.
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, Win32Contract, ::testing::Types<SimDriver>);
}  // namespace testing

namespace {

TEST(SimDesktop, ProgmanMakesOneWorkerWRightBehindTheIconHost) {
  SimDesktop desktop;
  // Built from the bottom up. Windows 10 keeps the icon view in a WorkerW of its own.
  const WindowHandle progman =
      desktop.add_window({.class_name = "Progman", .rect = desktop.virtual_screen()});
  const WindowHandle app = desktop.add_window({.class_name = "App"});
  const WindowHandle host = desktop.add_window({.class_name = "WorkerW"});
  const WindowHandle view = desktop.add_window({.class_name = "SHELLDLL_DefView", .parent = host});
  // z_order lists the topmost window first, so the last window added heads it: host, then app,
  // then Progman at the bottom.
  ASSERT_EQ(desktop.z_order(), (std::vector<WindowHandle>{host, app, progman}));

  // Asking twice checks that the second message makes no second WorkerW: the stack grows from
  // three windows to four, not five.
  for (int ask = 0; ask < 2; ++ask) {
    EXPECT_EQ(desktop.send_message_timeout(progman, win32::kSpawnWorker, 0x0D, 1,
                                           win32::kSmtoNormal, std::chrono::milliseconds(1000)),
              0);
  }
  const auto order = desktop.z_order();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], host);
  // The new WorkerW sits right under the icon host and above app, and it covers the whole virtual
  // screen, as Progman does.
  EXPECT_EQ(desktop.window(order[1])->class_name, "WorkerW");
  EXPECT_EQ(desktop.window(order[1])->rect, desktop.virtual_screen());
  EXPECT_EQ(order[2], app);
  EXPECT_EQ(order[3], progman);
  // The icon view stays a child of the original host.
  EXPECT_EQ(desktop.children(host), (std::vector<WindowHandle>{view}));
}

TEST(SimDesktop, AHungShellTimesOutAndMakesNothing) {
  SimDesktop desktop;
  const WindowHandle progman = desktop.add_shell();
  // A hung shell makes send_message_timeout return no value, and the stack keeps only Progman, so
  // no WorkerW is made.
  desktop.change(progman, [](SimWindowRecord& record) { record.hung = true; });
  EXPECT_FALSE(desktop
                   .send_message_timeout(progman, win32::kSpawnWorker, 0x0D, 1, win32::kSmtoNormal,
                                         std::chrono::milliseconds(1000))
                   .has_value());
  EXPECT_EQ(desktop.z_order(), (std::vector<WindowHandle>{progman}));
}

TEST(SimDesktop, AChildIsVisibleOnlyWithItsParentAndMovesInItsClientCoordinates) {
  SimDesktop desktop;
  // Rects read as left, top, right, bottom, as the check below shows, so this parent's client area
  // starts at screen point (-100, 50).
  const WindowHandle parent = desktop.add_window({.class_name = "P", .rect = {-100, 50, 900, 650}});
  const WindowHandle child = desktop.add_window({.class_name = "C", .parent = parent});
  // The child's own visibility is never changed: it follows the parent, whose flag is cleared
  // next.
  EXPECT_TRUE(desktop.is_window_visible(child));
  desktop.change(parent, [](SimWindowRecord& record) { record.visible = false; });
  EXPECT_FALSE(desktop.is_window_visible(child));
  // Position (100, 10) and size 20 by 30 are given in the parent's client space. Since -100 + 100
  // = 0 and 50 + 10 = 60, the screen rect is {0, 60, 20, 90}. kSwpNoZOrder keeps the child's place
  // in the stack.
  ASSERT_TRUE(
      desktop
          .set_window_pos(child, platform::InsertAfter::top, 100, 10, 20, 30, win32::kSwpNoZOrder)
          .has_value());
  EXPECT_EQ(desktop.window(child)->rect, (Rect{0, 60, 20, 90}));
  // screen_to_client undoes that shift, taking (0, 60) back to (100, 10).
  EXPECT_EQ(desktop.screen_to_client(parent, {0, 60}), (platform::Point{100, 10}));
  // Making the parent a child of its own child would close a loop, so set_parent fails.
  EXPECT_FALSE(desktop.set_parent(parent, child).has_value()) << "a loop";
}

TEST(SimDesktop, MakesTheCallsATestAsksToFail) {
  SimDesktop desktop;
  const WindowHandle window = desktop.add_window({.class_name = "A"});
  // A failing monitors call makes monitor_from_point answer kNoMonitor even with the primary
  // default. Passing false turns the failure off again.
  desktop.fail_call(SimCall::monitors);
  EXPECT_EQ(desktop.monitor_from_point({0, 0}, win32::kMonitorDefaultToPrimary),
            platform::kNoMonitor);
  desktop.fail_call(SimCall::monitors, false);
  EXPECT_NE(desktop.monitor_from_point({0, 0}, win32::kMonitorDefaultToPrimary),
            platform::kNoMonitor);
  // An ex_style failure covers both reading and writing the extended style.
  desktop.fail_call(SimCall::ex_style);
  EXPECT_FALSE(desktop.get_window_long_ptr(window, win32::kGwlExStyle).has_value());
  // clear_calls empties the log after the failed read, so the log then holds only the failed
  // write, which is still recorded.
  desktop.clear_calls();
  EXPECT_FALSE(desktop.set_window_long_ptr(window, win32::kGwlExStyle, 1).has_value());
  EXPECT_EQ(desktop.calls(), (std::vector<SimCall>{SimCall::ex_style}));
}

TEST(SimDesktop, MonitorsComePrimaryFirst) {
  SimDesktop desktop;
  // The left monitor is listed first and the primary second.
  desktop.set_monitors(
      {{.rect = {-1280, 0, 0, 1024}}, {.rect = {0, 0, 1920, 1080}, .primary = true}});
  // The virtual screen is the union of both: left -1280 from the first monitor, and right 1920 and
  // bottom 1080 from the primary.
  EXPECT_EQ(desktop.virtual_screen(), (Rect{-1280, 0, 1920, 1080}));
  const auto left = desktop.monitor_from_point({-10, 10}, win32::kMonitorDefaultToNull);
  EXPECT_EQ(desktop.get_monitor_info(left)->monitor, (Rect{-1280, 0, 0, 1024}));
  EXPECT_FALSE(desktop.get_monitor_info(left)->primary);
  // Below the left monitor's bottom edge: nearest is the left one, the default the primary.
  const auto below = platform::Point{-600, 1030};
  // The point (-600, 1030) lies 6 pixels below the left monitor's bottom of 1024 and outside the
  // primary's x range of 0 to 1920, so no monitor contains it.
  EXPECT_EQ(desktop.monitor_from_point(below, win32::kMonitorDefaultToNearest), left);
  EXPECT_TRUE(
      desktop.get_monitor_info(desktop.monitor_from_point(below, win32::kMonitorDefaultToPrimary))
          ->primary);
}

TEST(SimDesktop, TheHeadlessRunsWindowingHasADesktopShell) {
  // Called with no arguments in the test build, open_windowing gives a layer whose desktop already
  // has a Progman window.
  auto windowing = platform::open_windowing();
  ASSERT_TRUE(windowing.has_value());
  EXPECT_NE((*windowing)->find_window(win32::kProgman), platform::kNoWindow);
}

// A reading held on one thread serves that thread only, and no change leaves a reading of the
// desktop from before it in place.
std::vector<WindowHandle> stack(platform::Win32& layer) {
  // Records windows in enum_windows order, top first, so the tests can compare the result with
  // z_order. Returning true keeps the enumeration going, and the EXPECT marks a failed enumeration
  // without ending the test.
  std::vector<WindowHandle> windows;
  EXPECT_TRUE(layer.enum_windows([&](WindowHandle window) {
    windows.push_back(window);
    return true;
  }));
  return windows;
}

TEST(HeldReading, ServesOnlyTheThreadThatHoldsIt) {
  SimDesktop desktop;
  desktop.add_shell();
  // This thread holds the reading for the rest of the test.
  const platform::Win32::HeldReading reading(desktop);
  const auto before = stack(desktop);
  const WindowHandle opened = desktop.add_window({.class_name = "Opened"});
  // Opened was added after the reading was taken, so the holder's stack still lacks it.
  EXPECT_EQ(stack(desktop), before) << "the holder reads its reading again";
  std::vector<WindowHandle> elsewhere;
  // Each jthread is joined at once, so the other thread's read finishes, and elsewhere is written,
  // before the next check.
  std::jthread([&] { elsewhere = stack(desktop); }).join();
  EXPECT_EQ(elsewhere, desktop.z_order()) << "another thread reads the desktop as it is";
  std::jthread([&] { EXPECT_EQ(desktop.find_window("Opened"), opened); }).join();
  // Hiding Opened is the holder's own change, and after it the holder's read matches the live
  // z_order.
  ASSERT_TRUE(desktop.show_window(opened, win32::kSwHide).has_value());
  EXPECT_EQ(stack(desktop), desktop.z_order()) << "the holder reads again after its own change";
}

// The program's window, whose showing goes through a shell that, meanwhile, lets a test act.
class ShownThroughTheShell final : public platform::Window {
 public:
  // show() runs on_show_, which lets a test change the desktop while the shell is showing this
  // window. is_visible always answers false, and the remaining calls succeed without doing
  // anything.
  ShownThroughTheShell(platform::NativeWindow native, std::function<void()> on_show)
      : native_(native), on_show_(std::move(on_show)) {}
  const std::string& label() const override { return label_; }
  Result<bool> is_visible() override { return false; }
  Result<> show() override {
    on_show_();
    return {};
  }
  Result<> hide() override { return {}; }
  Result<platform::NativeWindow> native_handle() override { return native_; }
  Result<std::optional<platform::Monitor>> primary_monitor() override { return std::nullopt; }
  Result<> set_size(platform::PhysicalSize) override { return {}; }
  Result<> set_position(platform::PhysicalPosition) override { return {}; }
  Result<> set_content_visible(bool) override { return {}; }

 private:
  platform::NativeWindow native_;
  std::function<void()> on_show_;
  std::string label_ = "wallpaper";
};

// A read that began before a change and answers after it has seen the desktop from before: it
// serves the read that asked, but the holder's next read looks again.
TEST(HeldReading, AReadThatStraddlesAChangeIsNotKept) {
  SimDesktop desktop;
  desktop.add_shell();
  const auto window = std::make_shared<ShownThroughTheShell>(
      platform::NativeWindow{0x77}, [&] { desktop.add_window({.class_name = "Mapped"}); });
  const auto handle = desktop.window_handle(window);
  ASSERT_TRUE(handle.has_value());
  const auto before = desktop.z_order();
  // The holder's first read has taken the stack and waits to answer while the window is shown.
  std::promise<void> read_begun, change_made, second_asked;
  // The hook runs during the next stack read, after the stack has been taken. It tells the main
  // thread the read has begun, then blocks that read until the change is made.
  desktop.pause_next_stack_read([&] {
    read_begun.set_value();
    change_made.get_future().wait();
  });
  std::promise<std::vector<WindowHandle>> first, second;
  std::jthread reader([&] {
    // The reader takes its own reading and reads once, paused by the hook. It then waits for the
    // main thread before its second read.
    const platform::Win32::HeldReading reading(desktop);
    first.set_value(stack(desktop));
    second_asked.get_future().wait();
    second.set_value(stack(desktop));
  });
  // Waiting here makes the show happen strictly inside the reader's first read.
  read_begun.get_future().wait();
  const bool shown = desktop.show_window(*handle, win32::kSwShowNoActivate).has_value();
  // This is released only after show_window returns, so the paused read answers with the stack
  // from before Mapped was added.
  change_made.set_value();
  EXPECT_TRUE(shown);
  EXPECT_NE(desktop.z_order(), before) << "the change made no difference to read";
  // The first read serves its caller with the old stack. The second read is fresh, which shows the
  // straddling read was not kept as the held reading.
  EXPECT_EQ(first.get_future().get(), before);
  second_asked.set_value();
  EXPECT_EQ(second.get_future().get(), desktop.z_order());
}

// The program's own windows are shown, hidden and asked for their visibility through the shell,
// whose state would otherwise disagree with the desktop's.
class OwnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built from an empty shell builder and the built context, and started with a no-op event
    // handler. Every test needs the main window to exist.
    app_ = SimApp::build({}, build_context()).value();
    ASSERT_TRUE(app_->start([](platform::App&, platform::RunEvent&) {}).has_value());
    window_ = app_->get_window(kMainWindow);
    ASSERT_NE(window_, nullptr);
  }

  // A desktop separate from app_, into which window_handle maps the app's own window.
  SimDesktop desktop_;
  std::shared_ptr<SimApp> app_;
  std::shared_ptr<platform::Window> window_;
};

TEST_F(OwnWindows, ShowAndHideGoThroughTheShell) {
  // A second lookup of the same window must give the same handle rather than adding another
  // window.
  const auto handle = desktop_.window_handle(window_);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(desktop_.window_handle(window_), handle) << "the same window, the same handle";
  EXPECT_EQ(desktop_.z_order().front(), *handle) << "a new window comes on top";
  EXPECT_FALSE(desktop_.is_window_visible(*handle));
  ASSERT_TRUE(desktop_.show_window(*handle, win32::kSwShowNoActivate).has_value());
  // show_window on this handle goes through the shell, so the app's window now reports visible and
  // the desktop's query agrees.
  EXPECT_TRUE(window_->is_visible().value());
  EXPECT_TRUE(desktop_.is_window_visible(*handle));
  // Hiding through the app's window reaches the desktop's query too.
  ASSERT_TRUE(window_->hide().has_value());
  EXPECT_FALSE(desktop_.is_window_visible(*handle));
  EXPECT_TRUE(desktop_.window(*handle)->visible) << "the desktop's own flag was never used";
}

TEST_F(OwnWindows, NoHandleWhenTheQueryFailsOrTheIdIsNotAWindowHere) {
  // With native handles refused, the lookup fails. After the main window is destroyed, the
  // still-held pointer maps to no handle, and neither does nullptr.
  desktop_.refuse_native_handles(true);
  EXPECT_FALSE(desktop_.window_handle(window_).has_value());
  desktop_.refuse_native_handles(false);
  app_->destroy_window(kMainWindow);
  EXPECT_FALSE(desktop_.window_handle(window_).has_value());
  EXPECT_FALSE(desktop_.window_handle(nullptr).has_value());
}

}  // namespace
}  // namespace orvelle
