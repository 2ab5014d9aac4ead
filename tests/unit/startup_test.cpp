/*
 * Tests the startup path from assembling the shell to running or handing over. assemble_shell
 * yields a builder whose AppState holds only the default settings, and SimApp builds and starts
 * that builder with a set-up hook. run_orvelle turns build, configuration or tray failures into
 * exit code 101 with one line on stderr, and build_on_config_thread runs configuration on a thread
 * with a large stack. The fixture points the config and temp directories under a temporary root
 * and makes end_process throw ProcessEnded, so a test can catch a process end and read its code
 * instead of being killed.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "support/scoped_env.h"

namespace orvelle {
namespace {

using platform::sim::SimApp;
using platform::sim::SimOptions;

// Thrown by the simulated end_process so a test can catch the exit code and unwind normally.
struct ProcessEnded {
  int code;
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Config and temp paths resolved during a test land under the temporary root instead of the
    // user's own directories.
    env_.set("XDG_CONFIG_HOME", (root_.path() / "config").string());
    env_.set("TMPDIR", (root_.path() / "tmp").string());
    // Unset so a value in the calling environment cannot change what startup does.
    env_.unset("ORVELLE_DEMO");
    options_.current_exe = "/opt/orvelle/bin/orvelle";
    // Throwing rather than returning means nothing after the end_process call runs, just as when a
    // real process ends.
    options_.end_process = [](int code) { throw ProcessEnded{code}; };
  }
  testing::TempDir root_;
  testing::ScopedEnv env_;
  SimOptions options_;
};

TEST_F(Startup, TheAppStateStartsWithDefaultsAndNothingElse) {
  auto builder = assemble_shell();
  auto state = builder.state.try_get<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->settings.get(), default_settings());
  EXPECT_FALSE(state->track.get());
  EXPECT_FALSE(state->media_commands.get());
  EXPECT_FALSE(state->artwork.get());
  EXPECT_FALSE(state->paused_since.get());
  EXPECT_FALSE(state->settings_path.get());
  EXPECT_FALSE(state->audio_control.get());
  EXPECT_FALSE(state->audio_active.get());
  EXPECT_FALSE(state->occluded.get());
  // Each of the four shell plugins must be present, not only the shortcut handler checked below.
  EXPECT_TRUE(builder.single_instance && builder.autostart && builder.updater && builder.dialogs);
  // What the handler does is the shortcuts test's business; here only that one is installed.
  ASSERT_TRUE(builder.global_shortcuts);
  EXPECT_TRUE(*builder.global_shortcuts);
}

TEST_F(Startup, TheHookFindsTheHiddenMainWindowAndTheDefaultSettings) {
  auto builder = assemble_shell();
  bool checked = false;
  // The hook runs during start, after the main window exists but before anything shows it, so it
  // sees the window hidden and the untouched default settings.
  builder.setup = [&](platform::App& app) -> Result<> {
    auto window = app.get_window("main");
    EXPECT_NE(window, nullptr);
    if (window) {
      EXPECT_EQ(window->is_visible(), false);
    }
    EXPECT_EQ(app.state<AppState>().value()->settings.get(), default_settings());
    checked = true;
    return {};
  };
  // value() throws if the build failed, which ends the test with an error.
  auto app = SimApp::build(std::move(builder), build_context(), options_).value();
  ASSERT_TRUE(app->start({}).has_value());
  EXPECT_TRUE(checked);
  ASSERT_EQ(app->window_records_built().size(), 1u);
  const auto& record = app->window_records_built()[0];
  EXPECT_EQ(record.label, "main");
  EXPECT_FALSE(record.visible);
}

TEST_F(Startup, FatalFailuresEndWith101AndTheirMessage) {
  struct Case {
    const char* name;
    BuildApp build_app;
    std::function<platform::Context()> build_context;
    const char* message;
  };
  // Each case fails at a different stage; in the second, build_context throws before build_app is
  // called, and ADD_FAILURE flags it if the order is ever reversed.
  const Case cases[] = {
      {"application build fails",
       [](platform::ShellBuilder, platform::Context) -> Result<platform::AppHandle> {
         return fail("no display");
       },
       build_context, "error while building Orvelle: no display\n"},
      {"configuration fails",
       [](platform::ShellBuilder, platform::Context) -> Result<platform::AppHandle> {
         ADD_FAILURE() << "built after a failed configuration";
         return fail("unreachable");
       },
       []() -> platform::Context { throw std::runtime_error("bad version"); },
       "the application configuration failed during creation: bad version\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // Stderr is captured around the whole run so the message is compared exactly, trailing newline
    // included.
    const int code = run_orvelle(c.build_app, c.build_context);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(code, 101);
  }
}

TEST_F(Startup, ATrayThatCannotBeBuiltEndsTheRunWith101) {
  // Making the tray icon fail makes the set-up hook fail, which run_orvelle reports with its own
  // prefix.
  options_.tray_icon_error = "no tray host";
  auto build = [&](platform::ShellBuilder builder,
                   platform::Context context) -> Result<platform::AppHandle> {
    auto app = SimApp::build(std::move(builder), std::move(context), options_);
    // Forwards the build error unchanged so run_orvelle sees the same message.
    if (!app) return std::unexpected(app.error());
    return platform::AppHandle(*app);
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_orvelle(build, build_context), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to setup app: no tray host\n");
}

TEST_F(Startup, ConfigurationThreadHasALargeStack) {
  // 6 MiB of locals would overflow the usual 2 MiB thread stack.
  auto context = build_on_config_thread([] {
    // volatile keeps the array and its writes from being optimised away, and writing both ends
    // makes the whole 6 MiB live on the configuration thread's stack.
    volatile char big[6 * 1024 * 1024];
    big[0] = 1;
    big[sizeof(big) - 1] = 2;
    return build_context();
  });
  ASSERT_TRUE(context.has_value());
  // The identifier shows the context was built in full on the other thread and returned intact.
  EXPECT_EQ(context->identity.identifier, "com.getorvelle.app");
}

TEST_F(Startup, ASecondStartHandsOverAndEndsBeforeAnyWindow) {
  auto first = SimApp::build(assemble_shell(), build_context(), options_).value();
  ASSERT_TRUE(first->start({}).has_value());
  first->pump();
  auto state = first->state<AppState>().value();
  const Settings before = state->settings.get();
  // Recorded so the test can show the hand-over opened no dialog in the first instance.
  const auto dialogs_before = first->dialogs().size();

  try {
    (void)SimApp::build_second_start(assemble_shell(), build_context(), {"--flag", "file.txt"},
                                     "/somewhere/else", options_);
    FAIL() << "the second start went on";
  } catch (const ProcessEnded& ended) {
    EXPECT_EQ(ended.code, 0);
  }
  // The running instance receives the hand-over and ignores it.
  first->pump();
  EXPECT_EQ(state->settings.get(), before);
  EXPECT_EQ(first->dialogs().size(), dialogs_before);
  EXPECT_EQ(first->window_records_built().size(), 1u);
  ASSERT_NE(first->get_window("main"), nullptr);
  EXPECT_EQ(first->get_window("main")->is_visible(), false);
}

}  // namespace
}  // namespace orvelle
