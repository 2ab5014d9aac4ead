#include "desktop/attach.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/sim_desktop_app.h"

namespace orvelle {
namespace {

using platform::kNoWindow;
using platform::Rect;
using platform::WindowHandle;
using platform::sim::SimCall;
using platform::sim::SimMonitor;
using platform::sim::SimWindowRecord;
namespace win32 = platform::win32;

constexpr Rect kPrimary{0, 0, 1920, 1080};
constexpr std::uint32_t kAdded = win32::kWsExNoActivate | win32::kWsExToolWindow;

class Attach : public testing::SimDesktopApp {
 protected:
  // The top-level windows that are not the shell's.
  std::vector<WindowHandle> ordinary() {
    std::vector<WindowHandle> windows;
    for (const WindowHandle window : desktop_->z_order()) {
      const auto name = record(window).class_name;
      if (name != "Progman" && name != "WorkerW") windows.push_back(window);
    }
    return windows;
  }
};

TEST_F(Attach, ClickableMakesATopLevelWindowOverThePrimaryMonitorAtTheBottom) {
  desktop_->add_shell();
  const WindowHandle other = desktop_->add_window({.class_name = "App"});
  const WindowHandle wall = wallpaper();
  desktop_->change(wall, [](SimWindowRecord& record) { record.ex_style = 0x100; });
  desktop_->clear_calls();

  attach_to_desktop(*app_, window_, true);

  // No desktop shell is looked for, asked or searched.
  EXPECT_FALSE(called(SimCall::top_level_windows));
  EXPECT_FALSE(called(SimCall::deliver_message));
  EXPECT_EQ(record(wall).parent, kNoWindow);
  EXPECT_EQ(record(wall).rect, kPrimary);
  EXPECT_EQ(record(wall).ex_style, 0x100 | kAdded);
  EXPECT_EQ(ordinary(), (std::vector<WindowHandle>{other, wall}));
  EXPECT_EQ(app_->sim_window(kMainWindow)->size(), (platform::PhysicalSize{1920, 1080}));
  EXPECT_EQ(app_->sim_window(kMainWindow)->position(), (platform::PhysicalPosition{0, 0}));
}

TEST_F(Attach, EmbeddedGoesIntoTheWorkerWTheShellMakesBehindItsIcons) {
  const WindowHandle progman = desktop_->add_shell();
  const WindowHandle wall = wallpaper();

  attach_to_desktop(*app_, window_, false);

  const auto order = desktop_->z_order();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], progman);
  EXPECT_EQ(record(order[1]).class_name, "WorkerW");
  EXPECT_EQ(record(wall).parent, order[1]);
  EXPECT_EQ(record(wall).rect, kPrimary);
  EXPECT_EQ(record(wall).ex_style, kAdded);
}

TEST_F(Attach, EmbeddedWithoutADesktopShellStaysTopLevelAndIsStillPlaced) {
  const WindowHandle wall = wallpaper();
  attach_to_desktop(*app_, window_, false);
  EXPECT_FALSE(called(SimCall::deliver_message));
  EXPECT_EQ(record(wall).parent, kNoWindow);
  EXPECT_EQ(record(wall).rect, kPrimary);
  EXPECT_EQ(record(wall).ex_style, kAdded);
}

TEST_F(Attach, TheWorkerWAfterTheLastIconHostWins) {
  // Built from the bottom up: the icon hosts are WorkerWs holding the icon view.
  const auto host = [&] {
    const WindowHandle window = desktop_->add_window({.class_name = "WorkerW"});
    desktop_->add_window({.class_name = "SHELLDLL_DefView", .parent = window});
    return window;
  };
  const struct Case {
    const char* name;
    bool second_followed;
  } cases[] = {{"each host followed by a WorkerW", true},
               {"the last host followed by none", false}};
  for (const auto& c : cases) {
    SetUp();
    desktop_->add_window({.class_name = "Progman"});
    const WindowHandle after_second =
        c.second_followed ? desktop_->add_window({.class_name = "WorkerW"}) : kNoWindow;
    host();
    const WindowHandle after_first = desktop_->add_window({.class_name = "WorkerW"});
    host();
    const WindowHandle wall = wallpaper();

    attach_to_desktop(*app_, window_, false);

    EXPECT_EQ(record(wall).parent, c.second_followed ? after_second : after_first) << c.name;
  }
}

TEST_F(Attach, WithoutAWorkerWBehindAHostProgmansOwnWorkerWChildIsTheParent) {
  const WindowHandle progman = desktop_->add_shell();
  // The shell does not answer, so nothing follows the host; it keeps a WorkerW inside.
  desktop_->change(progman, [](SimWindowRecord& record) { record.hung = true; });
  const WindowHandle inner = desktop_->add_window(
      {.class_name = "WorkerW", .rect = {100, 50, 1000, 600}, .parent = progman});
  const WindowHandle wall = wallpaper();

  attach_to_desktop(*app_, window_, false);

  EXPECT_EQ(record(wall).parent, inner);
  // Placed in the WorkerW's client coordinates, so that it lies on the primary monitor.
  EXPECT_EQ(record(wall).rect, kPrimary);
}

TEST_F(Attach, AMonitorLeftOfThePrimaryShiftsThePlaceInTheWorkerW) {
  desktop_->set_monitors(
      {{.rect = {0, 0, 1920, 1080}, .primary = true}, {.rect = {-1280, 0, 0, 1080}}});
  desktop_->add_shell();
  const WindowHandle wall = wallpaper();

  attach_to_desktop(*app_, window_, false);

  const WindowHandle worker = record(wall).parent;
  ASSERT_NE(worker, kNoWindow);
  EXPECT_EQ(record(worker).rect, (Rect{-1280, 0, 1920, 1080}));
  // The point given was (1280, 0) in the WorkerW: the wallpaper covers the primary monitor.
  EXPECT_EQ(record(wall).rect, kPrimary);
  EXPECT_EQ(desktop_->screen_to_client(worker, {0, 0}), (platform::Point{1280, 0}));
}

TEST_F(Attach, WithoutAWindowHandleOnlyTheShellSizesTheWindow) {
  desktop_->add_shell();
  desktop_->refuse_native_handles(true);
  desktop_->clear_calls();

  attach_to_desktop(*app_, window_, true);

  EXPECT_EQ(app_->sim_window(kMainWindow)->size(), (platform::PhysicalSize{1920, 1080}));
  // One handle query: push_to_bottom, which would ask again, is not reached.
  EXPECT_EQ(desktop_->calls(), std::vector<SimCall>{SimCall::handle_for_native});
}

TEST_F(Attach, AFailedMonitorQueryStillPutsAClickableWindowAtTheBottom) {
  desktop_->add_shell();
  const WindowHandle wall = wallpaper();
  const WindowHandle other = desktop_->add_window({.class_name = "App"});
  const Rect before = record(wall).rect;
  desktop_->fail_call(SimCall::monitors);

  attach_to_desktop(*app_, window_, true);

  EXPECT_EQ(record(wall).rect, before);
  EXPECT_EQ(ordinary(), (std::vector<WindowHandle>{other, wall}));
  EXPECT_EQ(record(wall).ex_style, kAdded);
}

TEST_F(Attach, PushToBottomInEmbeddedModeCallsNothing) {
  desktop_->add_shell();
  attach_to_desktop(*app_, window_, false);
  desktop_->clear_calls();
  push_to_bottom(*app_, window_, false);
  EXPECT_TRUE(desktop_->calls().empty());
}

TEST_F(Attach, EveryCallRestoresThePlacementOfItsMode) {
  desktop_->add_shell();
  const WindowHandle wall = wallpaper();
  attach_to_desktop(*app_, window_, false);
  const WindowHandle worker = record(wall).parent;
  ASSERT_NE(worker, kNoWindow);

  attach_to_desktop(*app_, window_, true);
  EXPECT_EQ(record(wall).parent, kNoWindow);
  EXPECT_EQ(record(wall).rect, kPrimary);

  // The primary monitor changed meanwhile.
  desktop_->set_monitors({{.rect = {0, 0, 2560, 1440}, .primary = true}});
  attach_to_desktop(*app_, window_, false);
  EXPECT_EQ(record(wall).parent, worker);
  EXPECT_EQ(record(wall).rect, (Rect{0, 0, 2560, 1440}));
  EXPECT_EQ(record(wall).ex_style, kAdded);
}

TEST_F(Attach, WithoutAWindowingLayerOnlyTheShellSizesTheWindow) {
  app_ = platform::sim::SimApp::build({}, build_context()).value();
  ASSERT_TRUE(app_->start([](platform::App&, platform::RunEvent&) {}).has_value());
  window_ = app_->get_window(kMainWindow);
  attach_to_desktop(*app_, window_, false);
  push_to_bottom(*app_, window_, true);
  EXPECT_EQ(app_->sim_window(kMainWindow)->size(), (platform::PhysicalSize{1920, 1080}));
}

}  // namespace
}  // namespace orvelle
