// The simulated shell with its wallpaper window "main" created (hidden), the AppState and a
// simulated desktop in its state registry, as start-up puts them there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "backends/sim/shell_sim.h"
#include "backends/sim/win32_sim.h"
#include "config/context.h"
#include "core/app_state.h"
#include "support/scoped_env.h"

namespace orvelle::testing {

class SimDesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<AppState>(default_settings());
    desktop_ = std::make_shared<platform::sim::SimDesktop>();
    platform::ShellBuilder builder;
    builder.state.manage(state_);
    builder.state.manage<platform::Win32>(desktop_);
    auto context = build_context();
    context.run_mode = run_mode_;
    app_ = platform::sim::SimApp::build(std::move(builder), std::move(context)).value();
    ASSERT_TRUE(app_->start(run_events_).has_value());
    window_ = app_->get_window(kMainWindow);
    ASSERT_NE(window_, nullptr);
  }

  // The wallpaper on the simulated desktop (a new window comes on top when first met).
  platform::WindowHandle wallpaper() { return desktop_->window_handle(window_).value(); }
  platform::sim::SimWindowRecord record(platform::WindowHandle window) {
    return desktop_->window(window).value();
  }
  bool called(platform::sim::SimCall call) {
    return std::ranges::count(desktop_->calls(), call) > 0;
  }

  // The run-event handler the shell starts with: none unless a test sets one before SetUp.
  platform::RunEventHandler run_events_ = [](platform::App&, platform::RunEvent&) {};
  // The run mode of the context: normal unless a test sets another before SetUp.
  platform::RunMode run_mode_ = platform::RunMode::Normal;
  ScopedEnv env_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<platform::sim::SimDesktop> desktop_;
  std::shared_ptr<platform::sim::SimApp> app_;
  std::shared_ptr<platform::Window> window_;
};

}  // namespace orvelle::testing
