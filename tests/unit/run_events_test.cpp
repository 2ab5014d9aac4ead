#include "desktop/run_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "core/app_state.h"

namespace orvelle {
namespace {

using platform::sim::SimApp;
using namespace std::chrono_literals;

const std::string kSuccessLine =
    "[wallpaper] window was destroyed (Explorer restarted?); recreated it\n";
std::string retry_line(const std::string& error) {
  return "[wallpaper] window was destroyed; retrying until WebView2 is ready (" + error + ")\n";
}
std::string give_up_line(const std::string& error) {
  return "[wallpaper] couldn't recreate the window: " + error + "\n";
}
std::string not_ready(std::uint32_t attempt) {
  return "web view not ready, attempt " + std::to_string(attempt);
}

auto record_fields(const platform::WindowConfig& r) {
  return std::tie(r.label, r.url, r.title, r.width, r.height, r.create, r.visible, r.focus,
                  r.decorations, r.resizable, r.shadow, r.skip_taskbar,
                  r.visible_on_all_workspaces);
}

// Tells, when the application's state registry lets go of it, that the application is gone.
struct DestroyedNotice {
  std::promise<void> destroyed;
  ~DestroyedNotice() { destroyed.set_value(); }
};

// What the rig's window builders were asked. Shared with the app, which a failing test's
// pending retry may keep alive after the rig.
struct Builds {
  std::uint32_t asked = 0;  // main thread only
  std::function<void(std::uint32_t)> on_asked;
  std::optional<std::string> failure;  // the text of every failure; none: not_ready(number)
};

// A started simulated app whose run events handle_run_event answers. It counts the window
// builders asked for and lets the first `failures` of them fail with a text naming their number.
class Rig {
 public:
  explicit Rig(std::uint32_t failures, platform::Context context = build_context()) {
    auto notice = std::make_shared<DestroyedNotice>();
    destroyed_ = notice->destroyed.get_future();
    platform::ShellBuilder builder;
    builder.state.manage(std::move(notice));
    state->recreate_retry_interval.set(1ms);
    builder.state.manage(state);
    sim = SimApp::build(std::move(builder), std::move(context)).value();
    sim->start(handle_run_event).value();
    sim->check_window_builders(
        [builds = builds, failures](const platform::WindowConfig&) -> Result<> {
          const std::uint32_t number = ++builds->asked;
          if (builds->on_asked) builds->on_asked(number);
          if (number <= failures) return fail(builds->failure.value_or(not_ready(number)));
          return {};
        });
  }
  ~Rig() {
    // Every attempt holds a handle of its own: once ours is gone, the app lives on only while
    // a retry is pending, which a finished chain of attempts must not leave behind.
    sim.reset();
    EXPECT_EQ(destroyed_.wait_for(10s), std::future_status::ready)
        << "a re-creation attempt still holds the application";
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool main_exists() const { return sim->get_window(kMainWindow) != nullptr; }

  const std::shared_ptr<AppState> state = std::make_shared<AppState>(default_settings());
  std::shared_ptr<SimApp> sim;
  const std::shared_ptr<Builds> builds = std::make_shared<Builds>();

 private:
  std::future<void> destroyed_;
};

TEST(RecreateMain, ADestroyedMainIsBuiltAgainAtOnceFromTheFirstMainRecord) {
  // Records that only look like "main", or come after it, must not be used.
  platform::Context context = build_context();
  context.windows.insert(context.windows.begin(),
                         {.label = "main-old", .url = "old.html", .create = false});
  context.windows.push_back({.label = "main", .url = "second.html", .create = false});
  Rig rig(0, std::move(context));
  ::testing::internal::CaptureStderr();

  rig.sim->destroy_window("main");  // the last window: the shell also asks to exit, codeless
  rig.sim->pump();

  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kSuccessLine);
  EXPECT_TRUE(rig.main_exists());
  EXPECT_EQ(rig.builds->asked, 1u);
  EXPECT_EQ(rig.sim.use_count(), 1) << "a retry was started after a success";
  const auto& built = rig.sim->window_records_built();
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(record_fields(built[1]), record_fields(build_context().windows[0]));
  EXPECT_FALSE(rig.sim->loop_ended());

  rig.sim->exit(0);  // Quit's request carries a code and goes through
  rig.sim->pump();
  EXPECT_TRUE(rig.sim->loop_ended());
  EXPECT_EQ(rig.sim->exit_code(), 0);
}

TEST(RecreateMain, FailedBuildsAreRetriedUpToTwentyAttemptsReportingFirstAndLast) {
  struct Case {
    std::uint32_t failures;
    std::uint32_t attempts;
    bool rebuilt;
    std::string lines;
  };
  const Case cases[] = {
      {3, 4, true, retry_line(not_ready(1)) + kSuccessLine},
      {19, 20, true, retry_line(not_ready(1)) + kSuccessLine},
      {1000, 20, false, retry_line(not_ready(1)) + give_up_line(not_ready(20))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    Rig rig(c.failures);
    ::testing::internal::CaptureStderr();

    rig.sim->destroy_window("main");
    ASSERT_TRUE(rig.sim->pump_until([&] { return rig.main_exists() || rig.builds->asked >= 20; }));

    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
    EXPECT_EQ(rig.builds->asked, c.attempts);
    EXPECT_EQ(rig.main_exists(), c.rebuilt);
    EXPECT_FALSE(rig.sim->loop_ended());
  }
}

TEST(RecreateMain, AFailingBuilderOrBuildIsRetriedAlike) {
  for (const bool builder_fails : {true, false}) {
    SCOPED_TRACE(builder_fails ? "builder fails" : "build fails");
    Rig rig(builder_fails ? 1000 : 0);
    rig.builds->failure = "no web context";
    if (!builder_fails) rig.sim->fail_window_build("no web context");
    ::testing::internal::CaptureStderr();

    rig.sim->destroy_window("main");
    ASSERT_TRUE(rig.sim->pump_until([&] { return rig.builds->asked >= 20; }));

    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              retry_line("no web context") + give_up_line("no web context"));
    EXPECT_FALSE(rig.main_exists());
  }
}

TEST(RecreateMain, QuittingEndsTheRetriesSilently) {
  Rig rig(1000);
  rig.builds->on_asked = [state = rig.state](std::uint32_t attempt) {
    if (attempt == 3) state->quitting.set(true);  // Quit chosen while attempt 3 runs
  };
  ::testing::internal::CaptureStderr();

  rig.sim->destroy_window("main");
  // Attempts 2, 3 and the one that finds Quit chosen arrive from retry threads.
  ASSERT_TRUE(rig.sim->pump_until([&] { return rig.sim->tasks_run() >= 3; }));

  EXPECT_EQ(::testing::internal::GetCapturedStderr(), retry_line(not_ready(1)));
  EXPECT_EQ(rig.builds->asked, 3u);
  EXPECT_FALSE(rig.main_exists());
}

TEST(RecreateMain, AMainBuiltMeanwhileEndsTheRetriesSilently) {
  Rig rig(1);
  ::testing::internal::CaptureStderr();
  rig.sim->destroy_window("main");  // attempt 1 fails and leaves a retry pending
  ASSERT_EQ(rig.builds->asked, 1u);
  // The second builder asked for: ours.
  ASSERT_TRUE(rig.sim->window_builder(rig.sim->context().windows[0]).value()->build());

  ASSERT_TRUE(rig.sim->pump_until([&] { return rig.sim->tasks_run() >= 1; }));

  EXPECT_EQ(::testing::internal::GetCapturedStderr(), retry_line(not_ready(1)));
  EXPECT_EQ(rig.builds->asked, 2u);                       // attempt 2 asked for none
  EXPECT_EQ(rig.sim->window_records_built().size(), 2u);  // the start's and ours
}

TEST(RecreateMain, OnlyMainsDestructionStartsARebuildAndOnlyCodelessExitsArePrevented) {
  using platform::run_event::ExitRequested;
  using platform::run_event::Ready;
  using platform::run_event::WindowDestroyed;
  struct Case {
    const char* name;
    platform::RunEvent event;
    std::uint32_t builds;
    bool prevented;
  };
  const Case cases[] = {
      {"main destroyed", WindowDestroyed{"main"}, 1, false},
      {"other window destroyed", WindowDestroyed{"settings"}, 0, false},
      {"label differs in case", WindowDestroyed{"Main"}, 0, false},
      {"label with a space", WindowDestroyed{"main "}, 0, false},
      {"ready", Ready{}, 0, false},
      {"exit without a code", ExitRequested{}, 0, true},
      {"Quit's exit", ExitRequested{.code = 0}, 0, false},
      {"exit with another code", ExitRequested{.code = 3}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "main" is not there, so any event taken for its destruction would build it.
    platform::Context context = build_context();
    context.windows[0].create = false;
    Rig rig(0, std::move(context));
    ::testing::internal::CaptureStderr();

    platform::RunEvent event = c.event;
    handle_run_event(*rig.sim, event);

    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.builds ? kSuccessLine : "");

    EXPECT_EQ(rig.builds->asked, c.builds);
    const auto* exit = std::get_if<ExitRequested>(&event);
    EXPECT_EQ(exit != nullptr && exit->prevented, c.prevented);
  }
}

}  // namespace
}  // namespace orvelle
