#include "desktop/wallpaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/run_events.h"
#include "support/sim_desktop_app.h"

namespace orvelle {
namespace {

using platform::kNoWindow;
using platform::Rect;
using platform::WindowHandle;
using platform::sim::EmittedEvent;
using platform::sim::SimCall;
using platform::sim::SimWindowRecord;
using namespace std::chrono_literals;
namespace win32 = platform::win32;

constexpr Rect kScreen{0, 0, 1920, 1080};
const std::string kCoveredLine = "[wallpaper] covered by windows; pausing\n";
const std::string kVisibleLine = "[wallpaper] visible; resuming\n";
const EmittedEvent kOccluded{"occluded", "true"};
const EmittedEvent kUncovered{"occluded", "false"};

class Refresh : public testing::SimDesktopApp {
 protected:
  void SetUp() override {
    SimDesktopApp::SetUp();
    desktop_->add_shell();
    play(true);
  }

  // One refresh `after` the start of the test's clock; what it wrote on standard error.
  std::string refresh(std::chrono::steady_clock::duration after = {}) {
    ::testing::internal::CaptureStderr();
    refresh_wallpaper(*app_, t0_ + after);
    return ::testing::internal::GetCapturedStderr();
  }
  void play(bool playing) {
    state_->track.set(Track{.title = "Song", .playing = playing, .key = "song"});
  }
  void settings(const std::function<void(Settings&)>& edit) { edit(*state_->settings.lock()); }
  bool shown() { return window_->is_visible().value(); }
  // Whether the page in the window counts as seen by its web engine.
  bool page_seen() { return static_cast<platform::sim::SimWindow&>(*window_).content_visible(); }
  std::vector<EmittedEvent> occluded_events() {
    std::vector<EmittedEvent> events;
    for (auto& event : app_->emitted()) {
      if (event.name == "occluded") events.push_back(event);
    }
    return events;
  }
  // Values sent to the audio thread from now on.
  void connect_audio() {
    auto [sender, receiver] = make_channel<bool>();
    state_->audio_control.set(std::move(sender));
    audio_.emplace(std::move(receiver));
  }
  std::vector<bool> audio_sent() {
    std::vector<bool> values;
    for (;;) {
      auto got = audio_->receive_until(std::chrono::steady_clock::now());
      auto* value = std::get_if<bool>(&got);
      if (value == nullptr) return values;
      values.push_back(*value);
    }
  }
  WindowHandle cover(Rect rect, std::function<void(SimWindowRecord&)> edit = {}) {
    SimWindowRecord record{.class_name = "App", .rect = rect};
    if (edit) edit(record);
    return desktop_->add_window(record);
  }

  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  std::optional<Receiver<bool>> audio_;
};

TEST_F(Refresh, WithoutTheWindowNothingHappens) {
  play(false);
  connect_audio();
  app_->destroy_window(kMainWindow);
  EXPECT_EQ(refresh(), "");
  EXPECT_FALSE(state_->paused_since.get().has_value());
  EXPECT_TRUE(audio_sent().empty());
  EXPECT_TRUE(desktop_->calls().empty());
}

TEST_F(Refresh, APausedTrackHidesTheWindowAfterTheHideTime) {
  const struct Case {
    const char* hide;
    std::chrono::steady_clock::duration paused_for;
    bool shown;
  } cases[] = {
      {"1m", 0s, true},     {"1m", 59999ms, true},  {"1m", 60s, false},     {"10m", 599s, true},
      {"10m", 600s, false}, {"never", 3600s, true}, {"2m", 59s, true},      {"2m", 60s, false},
      {"", 60s, false},     {"1M", 60s, false},     {"never ", 60s, false},
  };
  for (const auto& c : cases) {
    SetUp();
    settings([&](Settings& s) { s.hide = c.hide; });
    play(false);
    refresh();  // the first refresh that sees the pause starts the timer
    EXPECT_TRUE(shown()) << c.hide;
    refresh(c.paused_for);
    EXPECT_EQ(shown(), c.shown) << '"' << c.hide << "\" after "
                                << std::chrono::duration<double>(c.paused_for).count() << " s";
  }
}

TEST_F(Refresh, TheTimerRunsUnderNeverSoThatAShorterTimeAppliesAtOnce) {
  settings([](Settings& s) { s.hide = "never"; });
  play(false);
  refresh();
  refresh(3600s);
  EXPECT_TRUE(shown());
  settings([](Settings& s) { s.hide = "1m"; });
  refresh(3601s);
  EXPECT_FALSE(shown());
}

TEST_F(Refresh, APauseCountsFromItsFirstRefreshThroughShowOnDesktopOffAndOn) {
  settings([](Settings& s) { s.hide = "10m"; });
  play(false);
  refresh();
  settings([](Settings& s) { s.enabled = false; });
  refresh(60s);
  EXPECT_FALSE(shown());
  settings([](Settings& s) { s.enabled = true; });
  refresh(120s);
  EXPECT_TRUE(shown());
  refresh(599s);
  EXPECT_TRUE(shown());
  refresh(600s);
  EXPECT_FALSE(shown());
}

TEST_F(Refresh, PlayingAgainClearsTheTimer) {
  play(false);
  refresh();
  play(true);
  refresh(30s);
  EXPECT_FALSE(state_->paused_since.get().has_value());
  play(false);
  refresh(100s);
  refresh(159s);
  EXPECT_TRUE(shown());
  refresh(160s);
  EXPECT_FALSE(shown());
}

TEST_F(Refresh, AClockReadingBeforeThePauseCountsAsNoTimeAtAll) {
  settings([](Settings& s) { s.hide = "1m"; });
  play(false);
  refresh(100s);
  refresh(0s);
  EXPECT_TRUE(shown());
  EXPECT_EQ(state_->paused_since.get(), t0_ + 100s);
}

TEST_F(Refresh, NoTrackHidesTheWindowWhateverTheHideTime) {
  settings([](Settings& s) { s.hide = "never"; });
  refresh();
  ASSERT_TRUE(shown());
  state_->track.set(std::nullopt);
  refresh(1s);
  EXPECT_FALSE(shown());
  EXPECT_FALSE(state_->paused_since.get().has_value());
}

TEST_F(Refresh, AHiddenWindowIsAttachedAndShownAShownOneOnlyKeptAtTheBottom) {
  for (const bool clickable : {false, true}) {
    SetUp();
    settings([&](Settings& s) { s.clickable = clickable; });
    refresh();
    EXPECT_TRUE(shown());
    const WindowHandle wall = wallpaper();
    EXPECT_EQ(record(wall).parent == kNoWindow, clickable);
    EXPECT_EQ(record(wall).rect, kScreen);

    desktop_->clear_calls();
    refresh(1s);
    EXPECT_TRUE(shown());
    EXPECT_FALSE(called(SimCall::deliver_message)) << "attached again";
    EXPECT_FALSE(called(SimCall::set_ex_style)) << "attached again";
    EXPECT_EQ(called(SimCall::place), clickable) << "pushed to the bottom";
  }
}

TEST_F(Refresh, AFailedHandleQueryLeavesTheWindowHiddenUntilTheNextRefresh) {
  refresh();
  ASSERT_TRUE(shown());
  // A handle query that fails: the window cannot be shown, and stays hidden.
  ASSERT_TRUE(window_->hide().has_value());
  desktop_->refuse_native_handles(true);
  refresh(1s);
  EXPECT_FALSE(shown());
  desktop_->refuse_native_handles(false);
  refresh(2s);
  EXPECT_TRUE(shown());
}

TEST_F(Refresh, WindowsCoveringTheScreenPauseTheWallpaperOnce) {
  connect_audio();
  refresh();
  ASSERT_EQ(audio_sent(), std::vector<bool>{true});
  // A maximised window above a taskbar.
  const WindowHandle maximised = cover({0, 0, 1920, 1040});
  cover({0, 1040, 1920, 1080});

  ASSERT_TRUE(page_seen());
  EXPECT_EQ(refresh(1s), kCoveredLine);
  EXPECT_TRUE(state_->occluded.get());
  EXPECT_EQ(occluded_events(), std::vector<EmittedEvent>{kOccluded});
  // Covered, the window stays shown and in its place, but its page is not seen: nothing draws.
  EXPECT_TRUE(shown());
  EXPECT_FALSE(page_seen());
  // The first call of the switch still saw the old flag; the second one switches off.
  EXPECT_EQ(audio_sent(), std::vector<bool>{false});
  EXPECT_EQ(refresh(2s), "");
  EXPECT_EQ(occluded_events().size(), 1u);

  // Restored to a smaller size, the window lets part of the desktop show.
  desktop_->change(maximised, [](SimWindowRecord& record) { record.rect = {100, 100, 900, 700}; });
  EXPECT_EQ(refresh(3s), kVisibleLine);
  EXPECT_FALSE(state_->occluded.get());
  EXPECT_EQ(occluded_events(), (std::vector<EmittedEvent>{kOccluded, kUncovered}));
  EXPECT_EQ(audio_sent(), std::vector<bool>{true});
  EXPECT_TRUE(page_seen());
}

TEST_F(Refresh, WhatCoversTheWallpaperAndWhatNever) {
  const struct Case {
    const char* name;
    std::vector<Rect> rects;
    std::function<void(SimWindowRecord&)> edit;
    bool covered;
    std::optional<SimCall> fails = std::nullopt;  // a query that fails for every window
  } cases[] = {
      {"one full-screen window", {kScreen}, {}, true},
      {"two side by side", {{0, 0, 960, 1080}, {960, 0, 1920, 1080}}, {}, true},
      {"two with a gap", {{0, 0, 960, 1080}, {970, 0, 1920, 1080}}, {}, false},
      {"larger than the screen", {{-50, -50, 2000, 1200}}, {}, true},
      {"on another virtual desktop",
       {kScreen},
       [](SimWindowRecord& s) { s.cloaked = true; },
       false},
      {"minimised", {kScreen}, [](SimWindowRecord& s) { s.iconic = true; }, false},
      {"invisible", {kScreen}, [](SimWindowRecord& s) { s.visible = false; }, false},
      {"click-through",
       {kScreen},
       [](SimWindowRecord& s) { s.ex_style = win32::kWsExTransparent | win32::kWsExToolWindow; },
       false},
      // The frame bounds count, not the window rectangle with its invisible borders.
      {"frame bounds smaller than the window",
       {{-8, -8, 1928, 1088}},
       [](SimWindowRecord& s) {
         s.frame_bounds = Rect{0, 0, 1920, 1000};
       },
       false},
      {"frame bounds over the screen",
       {{100, 100, 200, 200}},
       [](SimWindowRecord& s) { s.frame_bounds = kScreen; },
       true},
      // A query that fails tells nothing about the window: it counts as it would on a desktop
      // without the property, not as a reason to stop counting it.
      {"the cloaked query fails", {kScreen}, {}, true, SimCall::cloaked},
      {"the extended style query fails", {kScreen}, {}, true, SimCall::ex_style},
      {"the frame bounds query fails: the window rectangle",
       {kScreen},
       [](SimWindowRecord& s) {
         s.frame_bounds = Rect{0, 0, 100, 100};
       },
       true,
       SimCall::frame_bounds},
  };
  for (const bool clickable : {false, true}) {
    for (const auto& c : cases) {
      SetUp();
      settings([&](Settings& s) { s.clickable = clickable; });
      refresh();
      for (const Rect& rect : c.rects)
        cover(rect, c.edit);
      if (c.fails) desktop_->fail_call(*c.fails);
      refresh(1s);
      EXPECT_EQ(state_->occluded.get(), c.covered) << c.name << (clickable ? ", clickable" : "");
    }
  }
}

TEST_F(Refresh, WindowsBelowTheWallpapersRootOrProgmanNeverCount) {
  for (const bool clickable : {false, true}) {
    SetUp();
    settings([&](Settings& s) { s.clickable = clickable; });
    refresh();
    desktop_->sink(cover({-100, -100, 3000, 3000}));
    refresh(1s);
    EXPECT_FALSE(state_->occluded.get()) << (clickable ? "clickable" : "embedded");
  }
  // Without a desktop shell, the wallpaper is its own root.
  SetUp();
  desktop_->remove_window(desktop_->find_window(win32::kProgman));
  refresh();
  desktop_->sink(cover(kScreen));
  refresh(1s);
  EXPECT_FALSE(state_->occluded.get());
  desktop_->add_window({.class_name = "App", .rect = kScreen});
  refresh(2s);
  EXPECT_TRUE(state_->occluded.get());
}

TEST_F(Refresh, HidingACoveredWallpaperResumes) {
  refresh();
  cover(kScreen);
  ASSERT_EQ(refresh(1s), kCoveredLine);
  settings([](Settings& s) { s.enabled = false; });
  EXPECT_EQ(refresh(2s), kVisibleLine);
  EXPECT_FALSE(shown());
  // Shown again later, the page is seen at once.
  EXPECT_TRUE(page_seen());
  EXPECT_FALSE(state_->occluded.get());
  EXPECT_EQ(occluded_events(), (std::vector<EmittedEvent>{kOccluded, kUncovered}));
}

// A window built again starts with its page seen and playing, whatever the old one was told.
TEST_F(Refresh, AWindowBuiltAgainIsTestedAfreshAndToldWhenItIsCoveredStill) {
  const struct Case {
    const char* name;
    bool covered_still;
    std::string line;
    std::vector<EmittedEvent> events;
  } cases[] = {
      {"covered still", true, kCoveredLine, {kOccluded, kOccluded}},
      {"uncovered meanwhile", false, "", {kOccluded}},
  };
  for (const auto& c : cases) {
    run_events_ = handle_run_event;
    SetUp();
    refresh();
    const WindowHandle above = cover(kScreen);
    ASSERT_EQ(refresh(1s), kCoveredLine) << c.name;
    ::testing::internal::CaptureStderr();
    app_->destroy_window(kMainWindow);
    app_->pump();
    (void)::testing::internal::GetCapturedStderr();
    window_ = app_->get_window(kMainWindow);
    ASSERT_NE(window_, nullptr) << c.name;
    ASSERT_TRUE(page_seen()) << c.name;
    if (!c.covered_still) {
      desktop_->change(above, [](SimWindowRecord& record) { record.rect = {100, 100, 900, 700}; });
    }

    EXPECT_EQ(refresh(2s), c.line) << c.name;
    EXPECT_EQ(state_->occluded.get(), c.covered_still) << c.name;
    EXPECT_EQ(page_seen(), !c.covered_still) << c.name;
    EXPECT_EQ(occluded_events(), c.events) << c.name;
  }
}

TEST_F(Refresh, DemoModeIsNeverCovered) {
  run_mode_ = platform::RunMode::Demo;
  SetUp();
  refresh();
  cover(kScreen);
  EXPECT_EQ(refresh(1s), "");
  EXPECT_FALSE(state_->occluded.get());
  EXPECT_TRUE(occluded_events().empty());
}

// Covering counts only for a wallpaper that is shown outside demo mode, so no other refresh asks
// the window system about the windows above it: a hidden wallpaper costs no window-system call.
TEST_F(Refresh, OnlyAShownWallpaperOutsideDemoModeWalksTheWindowsAboveIt) {
  // Not the window's own rectangle: a shown wallpaper is also checked against the primary
  // monitor, walk or not.
  const SimCall walk_calls[] = {
      SimCall::top_level_windows, SimCall::visible,  SimCall::iconic,
      SimCall::cloaked,           SimCall::ex_style, SimCall::frame_bounds};
  const auto walked = [&] {
    return std::ranges::any_of(walk_calls, [&](SimCall call) { return called(call); });
  };
  const struct Case {
    const char* name;
    std::function<void()> arrange;
    bool walks;
    platform::RunMode mode = platform::RunMode::Normal;
  } cases[] = {
      {"shown", [] {}, true},
      {"Show on Desktop off", [&] { settings([](Settings& s) { s.enabled = false; }); }, false},
      {"nothing playing", [&] { state_->track.set(std::nullopt); }, false},
      {"demo mode", [] {}, false, platform::RunMode::Demo},
  };
  for (const auto& c : cases) {
    run_mode_ = c.mode;
    SetUp();
    refresh();
    cover(kScreen);
    c.arrange();
    refresh(1s);
    desktop_->clear_calls();
    refresh(2s);
    EXPECT_EQ(walked(), c.walks) << c.name;
    if (!c.walks) {
      EXPECT_FALSE(state_->occluded.get()) << c.name;
    }
  }
  // Hidden, a refresh makes no window-system call at all.
  run_mode_ = platform::RunMode::Normal;
  SetUp();
  state_->track.set(std::nullopt);
  refresh();
  refresh(1s);
  desktop_->clear_calls();
  refresh(2s);
  EXPECT_FALSE(shown());
  EXPECT_TRUE(desktop_->calls().empty());
}

TEST_F(Refresh, AShownWallpapersRefreshReadsTheDesktopOnce) {
  // A covered wallpaper (the walk stops at the covering window) and a visible one under a
  // window that leaves part of it free (the walk goes on down to the desktop shell), in both
  // modes: each refresh reads the stack of windows, the monitors and the wallpaper's rectangle
  // once, and asks the shell for the window's handle once (in clickable mode, putting the
  // wallpaper back at the bottom asks once more).
  const auto count = [&](SimCall call) { return std::ranges::count(desktop_->calls(), call); };
  for (const bool clickable : {false, true}) {
    for (const Rect above : {kScreen, Rect{0, 0, 960, 1080}}) {
      SCOPED_TRACE(std::string(clickable ? "clickable" : "embedded") +
                   (above == kScreen ? ", covered" : ", partly covered"));
      SetUp();
      settings([&](Settings& s) { s.clickable = clickable; });
      refresh();
      ASSERT_TRUE(shown());
      cover(above, [&](SimWindowRecord& record) { record.frame_bounds = above; });
      refresh(1s);
      ASSERT_EQ(state_->occluded.get(), above == kScreen);
      desktop_->clear_calls();
      refresh(2s);
      EXPECT_EQ(state_->occluded.get(), above == kScreen);
      EXPECT_EQ(count(SimCall::handle_for_native), clickable ? 2 : 1);
      EXPECT_EQ(count(SimCall::top_level_windows), 1);
      EXPECT_EQ(count(SimCall::monitors), 1);
      // The covering window's rectangle is its frame bounds: the one rectangle read is ours.
      EXPECT_EQ(count(SimCall::window_rect), 1);
    }
  }
}

TEST_F(Refresh, AFailureBeforeTheWalkCountsAsNotCovered) {
  for (const SimCall failing : {SimCall::window_rect, SimCall::top_level_windows}) {
    SetUp();
    refresh();
    cover(kScreen);
    desktop_->fail_call(failing);
    refresh(1s);
    EXPECT_FALSE(state_->occluded.get()) << static_cast<int>(failing);
  }
}

TEST_F(Refresh, OverlappingRefreshesReportEachChangeOnce) {
  refresh();
  const WindowHandle above = cover(kScreen);
  std::atomic<bool> done{false};
  std::jthread toggler([&] {
    for (int i = 0; i < 300; ++i) {
      desktop_->change(above, [i](SimWindowRecord& record) { record.iconic = i % 2 == 0; });
    }
    done = true;
  });
  ::testing::internal::CaptureStderr();
  {
    auto refresher = [&] {
      while (!done)
        refresh_wallpaper(*app_, t0_);
    };
    std::jthread a(refresher);
    std::jthread b(refresher);
  }
  const std::string lines = ::testing::internal::GetCapturedStderr();
  // Each change of the stored flag was reported once, by the refresh that made it (in whatever
  // order the two refreshes got to report): from false, the changes to true outnumber those to
  // false by the flag's final value.
  const auto events = occluded_events();
  const auto raised = std::ranges::count(events, kOccluded);
  const auto lowered = std::ranges::count(events, kUncovered);
  EXPECT_EQ(raised + lowered, static_cast<std::ptrdiff_t>(events.size()));
  EXPECT_EQ(raised - lowered, state_->occluded.get() ? 1 : 0);
  std::size_t count = 0;
  for (std::size_t at = lines.find("[wallpaper]"); at != std::string::npos;
       at = lines.find("[wallpaper]", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, events.size());
}

}  // namespace
TEST_F(Refresh, AShownWallpaperFollowsThePrimaryMonitorWhenTheMonitorsChange) {
  const Rect first{0, 0, 1920, 1080};
  const Rect moved{1920, 0, 4480, 1440};
  const struct Case {
    const char* name;
    std::function<void()> after_change;
  } cases[] = {
      {"told by the shell",
       [this] {
         platform::RunEvent event = platform::run_event::ScreenChanged{};
         handle_run_event(*app_, event);
       }},
      {"found by the next refresh", [this] { refresh(std::chrono::seconds(1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_->set_monitors({{.rect = first, .primary = true}});
    refresh();
    ASSERT_TRUE(shown());
    ASSERT_EQ(desktop_->get_window_rect(wallpaper()), first);
    desktop_->set_monitors({{.rect = first}, {.rect = moved, .primary = true}});
    c.after_change();
    EXPECT_EQ(desktop_->get_window_rect(wallpaper()), moved);
  }
}

TEST_F(Refresh, AHiddenWallpaperIsNotPlacedWhenTheScreenChanges) {
  settings([](Settings& changed) { changed.enabled = false; });
  refresh();
  ASSERT_FALSE(shown());
  desktop_->clear_calls();
  platform::RunEvent event = platform::run_event::ScreenChanged{};
  handle_run_event(*app_, event);
  EXPECT_FALSE(called(platform::sim::SimCall::place));
}

}  // namespace orvelle
