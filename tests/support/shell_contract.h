// The shell's contract, one test body for every backend: tasks from workers run on the main
// thread in their order, queries answer or fail, exit codes and prevented exits, what exit does
// once the loop has ended, a failing set-up hook ending with 101, windows made and re-made from
// their record, emitted events checked, dialogs that never leave a caller waiting, and a second
// start handing over.
//
// A backend's test program instantiates it once with a type that has these members:
//   // On this thread, which becomes the app's main thread. Ending the process calls
//   // `end_process`, which throws ProcessEnded here.
//   Result<platform::AppHandle> build(platform::ShellBuilder, platform::Context, EndProcess);
//   // The configuration for `windows`, with whatever else the backend needs to show them.
//   platform::Context context(std::vector<platform::WindowConfig> windows);
//   // A worker: destroys window `label` the way something outside the program would.
//   void destroy_from_outside(platform::App& app, const std::string& label);
//   // A worker: waits until a message dialog is open on screen, waiting for an answer.
//   bool wait_dialog_open(platform::App& app);
//   // A worker: a second start with `args` from `cwd` while `first` runs; its exit code and the
//   // argument list the first instance is to receive.
//   SecondStart second_start(platform::App& first, std::vector<std::string> args, std::string cwd);
// with
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, ShellContract, Backend);
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/dialogs.h"
#include "platform/shell.h"
#include "support/scoped_env.h"
#include "util/channel.h"

namespace orvelle::testing {

// What a test's end_process throws instead of ending the test program.
struct ProcessEnded {
  int code;
};

struct SecondStart {
  int code;                       // the second start's exit code
  std::vector<std::string> args;  // what the running instance is to receive
  std::string output = {};        // what it printed, for a failure to show
};

// How long any wait may take before the test gives up on it. Never a pace: every wait ends as
// soon as what it waits for happens.
inline constexpr std::chrono::seconds kContractPatience{30};

// How long a scenario may run in all before its loop is taken to hang. A scenario is a series of
// waits, each with its own patience, which on a loaded machine add up to minutes (a web page
// started and its calls answered): only a hang takes this long.
inline constexpr std::chrono::minutes kScenarioHangLimit{10};

inline std::string describe(const platform::RunEvent& event) {
  using namespace platform::run_event;
  if (std::holds_alternative<Ready>(event)) return "ready";
  if (auto* destroyed = std::get_if<WindowDestroyed>(&event))
    return "destroyed " + destroyed->label;
  if (std::holds_alternative<ScreenChanged>(event)) return "screen changed";
  auto& exit = std::get<ExitRequested>(event);
  return exit.code ? "exit " + std::to_string(*exit.code) : "exit none";
}

// The run events of a run: kept in order for the main thread, and sent to a worker that waits
// for them.
class RunEventLog {
 public:
  // Main thread: records the event, after `on_event` has seen it.
  std::function<void(platform::RunEvent&)> recorder(
      std::function<void(platform::RunEvent&)> on_event = {}) {
    return [this, on_event = std::move(on_event)](platform::RunEvent& event) {
      if (on_event) on_event(event);
      events_.push_back(describe(event));
      channel_.first.send(describe(event));
    };
  }
  // Main thread, after the run: every run event in order.
  const std::vector<std::string>& events() const { return events_; }
  // A worker: the next run event, as a short text.
  std::string next() {
    auto got = channel_.second.receive_until(std::chrono::steady_clock::now() + kContractPatience);
    if (auto* value = std::get_if<std::string>(&got)) return *value;
    ADD_FAILURE() << "no run event arrived";
    return {};
  }

 private:
  std::pair<Sender<std::string>, Receiver<std::string>> channel_ = make_channel<std::string>();
  std::vector<std::string> events_;
};

// Runs the loop on this thread and `scenario` on a worker from Ready on; every run event goes to
// `on_event` on the main thread. A scenario that stops early (a failed assertion) still ends the
// loop; should the loop hang, it ends with 124 after kScenarioHangLimit.
inline int run_scenario(platform::App& app, std::function<void()> scenario,
                        std::function<void(platform::RunEvent&)> on_event = {}) {
  const platform::AppHandle handle = app.handle();
  std::jthread worker;
  std::jthread watchdog([handle](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop, kScenarioHangLimit, [] { return false; });
    if (stop.stop_requested()) return;
    ADD_FAILURE() << "the scenario did not end the loop in time";
    (void)handle->run_on_main([handle] { handle->exit(124); });
  });
  const int code = app.run([&](platform::App& on_main, platform::RunEvent& event) {
    EXPECT_TRUE(on_main.is_main_thread());
    if (on_event) on_event(event);
    if (std::holds_alternative<platform::run_event::Ready>(event)) {
      worker = std::jthread([handle, scenario] {
        scenario();
        // Dropped when the scenario has ended the loop already.
        (void)handle->run_on_main([handle] { handle->exit(0); });
      });
    }
  });
  if (worker.joinable()) worker.join();
  return code;
}

// A window record showing the page "index.html?<label>".
inline platform::WindowConfig window_record(std::string label, bool visible = false) {
  return {.label = label,
          .url = "index.html?" + label,
          .title = "Sample " + label,
          .width = 400,
          .height = 300,
          .visible = visible};
}

template <class Backend>
class ShellContract : public ::testing::Test {
 protected:
  // Built on this thread; "main" (hidden) unless other records are given.
  platform::AppHandle build(platform::ShellBuilder builder = {},
                            std::vector<platform::WindowConfig> windows = {window_record("main")}) {
    auto built = backend_.build(std::move(builder), backend_.context(std::move(windows)),
                                [](int code) { throw ProcessEnded{code}; });
    EXPECT_TRUE(built.has_value()) << built.error().message;
    return built ? *built : nullptr;
  }

  int run(platform::App& app, std::function<void()> scenario,
          std::function<void(platform::RunEvent&)> on_event = {}) {
    log_.emplace();
    return run_scenario(app, std::move(scenario), log_->recorder(std::move(on_event)));
  }
  const std::vector<std::string>& events() const { return log_->events(); }
  std::string next_run_event() { return log_->next(); }

  Backend backend_;

 private:
  std::optional<RunEventLog> log_;
};

TYPED_TEST_SUITE_P(ShellContract);

TYPED_TEST_P(ShellContract, TasksFromWorkersRunOnTheMainThreadInTheirOrder) {
  auto app = this->build();
  ASSERT_TRUE(app);
  constexpr int kTasks = 300;
  std::map<int, std::vector<int>> ran;  // main thread only
  std::atomic<bool> all_on_main = true;
  std::optional<Result<bool>> answer;
  this->run(*app, [&] {
    {
      std::vector<std::jthread> workers;
      for (int worker = 0; worker < 2; ++worker) {
        workers.emplace_back([&, worker] {
          for (int i = 0; i < kTasks; ++i) {
            ASSERT_TRUE(app->run_on_main([&, worker, i] {
                             if (!app->is_main_thread()) all_on_main = false;
                             ran[worker].push_back(i);
                           })
                            .has_value());
          }
        });
      }
    }
    // Queued behind all of them, so they have run once this answer comes back.
    answer = app->run_on_main_and_wait([&] {
      return app->is_main_thread() && ran[0].size() == kTasks && ran[1].size() == kTasks &&
             app->get_window("main")->is_visible() == false;
    });
    app->exit(0);
  });
  EXPECT_TRUE(all_on_main);
  std::vector<int> in_order(kTasks);
  for (int i = 0; i < kTasks; ++i)
    in_order[i] = i;
  EXPECT_EQ(ran[0], in_order);
  EXPECT_EQ(ran[1], in_order);
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_TRUE(**answer);

  // The loop has ended: posting fails and the task never runs.
  bool late_ran = false;
  std::optional<Result<>> late;
  std::jthread([&] { late = app->run_on_main([&] { late_ran = true; }); }).join();
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->has_value());
  EXPECT_FALSE(late_ran);
}

TYPED_TEST_P(ShellContract, AQueryOvertakenByTheLoopsEndAnswersWithAnError) {
  auto app = this->build();
  ASSERT_TRUE(app);
  bool ran = false;
  std::optional<Result<int>> answer;
  this->run(*app, [&] {
    // Queued behind the exit request, so the loop ends before the query could run.
    app->exit(0);
    answer = app->run_on_main_and_wait([&] {
      ran = true;
      return 1;
    });
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  EXPECT_FALSE(ran);
}

TYPED_TEST_P(ShellContract, ExitEndsRunWithItsCodeUnlessPrevented) {
  for (int code : {0, 7}) {
    SCOPED_TRACE(code);
    auto app = this->build();
    ASSERT_TRUE(app);
    std::shared_ptr<platform::Window> window;
    int requests = 0;
    const int ended = this->run(
        *app,
        [&] {
          window = app->get_window("main");
          app->exit(5);  // prevented
          app->exit(code);
        },
        [&](platform::RunEvent& event) {
          auto* exit = std::get_if<platform::run_event::ExitRequested>(&event);
          if (exit && ++requests == 1) exit->prevent_exit();
        });
    EXPECT_EQ(ended, code);
    EXPECT_EQ(this->events(),
              (std::vector<std::string>{"ready", "exit 5", "exit " + std::to_string(code)}));
    // The windows go with the loop, without a run event.
    EXPECT_FALSE(app->get_window("main"));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->is_visible().error().message, "the window main was destroyed");

    // Nobody can take an exit request any more: the process ends at once with its code.
    for (bool from_worker : {false, true}) {
      std::optional<int> process_ended;
      auto exit = [&] {
        try {
          app->exit(from_worker ? 9 : 5);
        } catch (const ProcessEnded& ended) {
          process_ended = ended.code;
        }
      };
      from_worker ? std::jthread(exit).join() : exit();
      EXPECT_EQ(process_ended, from_worker ? 9 : 5);
    }
  }
}

TYPED_TEST_P(ShellContract, TheLastWindowGoneAsksToExitWithoutACode) {
  for (bool prevent : {false, true}) {
    SCOPED_TRACE(prevent ? "prevented" : "not prevented");
    const auto main = window_record("main", /*visible=*/true);
    auto app = this->build({}, {main});
    ASSERT_TRUE(app);
    const int code = this->run(
        *app,
        [&] {
          auto window = app->get_window("main");
          ASSERT_TRUE(window);
          this->backend_.destroy_from_outside(*app, "main");
          EXPECT_EQ(this->next_run_event(), "ready");
          EXPECT_EQ(this->next_run_event(), "destroyed main");
          EXPECT_EQ(this->next_run_event(), "exit none");
          if (!prevent) return;  // the loop has ended with the request
          EXPECT_FALSE(app->get_window("main"));
          EXPECT_EQ(window->is_visible().error().message, "the window main was destroyed");
          EXPECT_FALSE(window->show().has_value());
          EXPECT_FALSE(window->native_handle().has_value());
          // The loop runs on, and the label is free for a window re-created from its record.
          auto again =
              app->run_on_main_and_wait([&] { return app->window_builder(main).value()->build(); });
          ASSERT_TRUE(again.has_value() && again->has_value());
          EXPECT_EQ(app->get_window("main"), **again);
          EXPECT_EQ((**again)->is_visible(), true);
          app->exit(3);
        },
        [&](platform::RunEvent& event) {
          auto* exit = std::get_if<platform::run_event::ExitRequested>(&event);
          if (exit && !exit->code && prevent) exit->prevent_exit();
        });
    if (prevent) {
      EXPECT_EQ(code, 3);
      EXPECT_EQ(this->events(),
                (std::vector<std::string>{"ready", "destroyed main", "exit none", "exit 3"}));
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(this->events(), (std::vector<std::string>{"ready", "destroyed main", "exit none"}));
    }
  }
}

TYPED_TEST_P(ShellContract, OnlyTheLastWindowGoneAsksToExit) {
  auto app = this->build({}, {window_record("main"), window_record("second")});
  ASSERT_TRUE(app);
  this->run(*app, [&] {
    this->backend_.destroy_from_outside(*app, "second");
    EXPECT_EQ(this->next_run_event(), "ready");
    EXPECT_EQ(this->next_run_event(), "destroyed second");
    app->exit(0);
  });
  EXPECT_EQ(this->events(), (std::vector<std::string>{"ready", "destroyed second", "exit 0"}));
}

TYPED_TEST_P(ShellContract, TheSetUpHookFindsTheWindowsOfTheRecordsMarkedForCreation) {
  for (bool visible : {false, true}) {
    SCOPED_TRACE(visible ? "visible" : "hidden");
    int hook_runs = 0;
    platform::ShellBuilder builder;
    builder.setup = [&](platform::App& app) -> Result<> {
      ++hook_runs;
      EXPECT_TRUE(app.is_main_thread());
      auto main = app.get_window("main");
      EXPECT_TRUE(main);
      if (main) {
        EXPECT_EQ(main->is_visible(), visible);
      }
      EXPECT_FALSE(app.get_window("later"));
      return {};
    };
    auto later = window_record("later");
    later.create = false;
    auto app = this->build(std::move(builder), {window_record("main", visible), later});
    ASSERT_TRUE(app);
    this->run(*app, [&] { app->exit(0); });
    EXPECT_EQ(hook_runs, 1);
    EXPECT_EQ(this->events(), (std::vector<std::string>{"ready", "exit 0"}));
  }
}

TYPED_TEST_P(ShellContract, AFailingSetUpHookIsReportedAndEndsTheRunWith101) {
  std::shared_ptr<platform::Window> main_during_setup;
  platform::ShellBuilder builder;
  builder.setup = [&](platform::App& app) -> Result<> {
    main_during_setup = app.get_window("main");
    return fail("no tray");
  };
  auto app = this->build(std::move(builder));
  ASSERT_TRUE(app);
  ::testing::internal::CaptureStderr();
  const int code = this->run(*app, [] { ADD_FAILURE() << "no Ready after a failed set-up"; });
  // Found among the lines a web engine's helper processes may write there meanwhile.
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Failed to setup app: no tray\n"), std::string::npos) << errors;
  EXPECT_EQ(code, 101);
  EXPECT_TRUE(this->events().empty());
  ASSERT_TRUE(main_during_setup);  // the windows are made before the hook runs
  EXPECT_FALSE(main_during_setup->is_visible().has_value());
  EXPECT_FALSE(app->get_window("main"));
}

TYPED_TEST_P(ShellContract, AWindowIsMadeOnTheMainThreadUnderALabelNotInUse) {
  auto app = this->build();
  ASSERT_TRUE(app);
  const auto main = window_record("main");
  this->run(*app, [&] {
    auto window = app->get_window("main");
    EXPECT_EQ(app->window_builder(main).error().message, "windows are made on the main thread");
    auto second =
        app->run_on_main_and_wait([&] { return app->window_builder(main).value()->build(); });
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->error().message, "a window with the label main already exists");
    EXPECT_EQ(app->get_window("main"), window);
    app->exit(0);
  });
}

TYPED_TEST_P(ShellContract, EmitRefusesWhatNoPageCouldReceive) {
  auto app = this->build();
  ASSERT_TRUE(app);
  this->run(*app, [&] {
    const struct {
      const char* name;
      const char* payload;
      const char* error;
    } refused[] = {
        {"", "1",
         "invalid event name \"\": only letters, digits, '-', '/', ':' and '_' are allowed"},
        {"tick tock", "{}",
         "invalid event name \"tick tock\": only letters, digits, '-', '/', ':' and '_' are "
         "allowed"},
        {"tick", "{\"n\":", "the payload of event tick is not JSON"},
        {"tick", "1); alert(1); (2", "the payload of event tick is not JSON"},
    };
    for (const auto& row : refused) {
      auto emitted = app->emit(row.name, row.payload);
      ASSERT_FALSE(emitted.has_value()) << row.name;
      EXPECT_EQ(emitted.error().message, row.error);
    }
    EXPECT_TRUE(app->emit("now-playing/v1:a_b", R"({"title":"x"})").has_value());
    EXPECT_TRUE(app->run_on_main_and_wait([&] { return app->emit("tick", "null"); })->has_value());
    app->exit(0);
  });
}

TYPED_TEST_P(ShellContract, DialogsNeverLeaveACallerWaiting) {
  auto app = this->build();
  ASSERT_TRUE(app);
  std::optional<bool> on_main, open_at_exit;
  std::jthread waiting;
  this->run(*app, [&] {
    // On the main thread nobody could answer while it waits: declined at once.
    on_main = app->run_on_main_and_wait([&] {
                   return app->dialogs().show_blocking({.text = "Nobody can answer this."});
                 })
                  .value();
    waiting = std::jthread([&] { open_at_exit = app->dialogs().show_blocking({.text = "Quit?"}); });
    // The dialog is open when the loop ends.
    ASSERT_TRUE(this->backend_.wait_dialog_open(*app));
    app->exit(0);
  });
  waiting = std::jthread();  // joins
  EXPECT_EQ(on_main, false);
  EXPECT_EQ(open_at_exit, false);
  // After the loop nothing can be shown any more.
  EXPECT_FALSE(app->dialogs().show({.text = "Too late"}, nullptr).has_value());
}

TYPED_TEST_P(ShellContract, ASecondStartHandsOverAndEndsWithZero) {
  struct HandedOver {
    std::vector<std::string> args;
    std::string cwd;
    bool on_main;
  };
  auto [sender, receiver] = make_channel<HandedOver>();
  platform::ShellBuilder builder;
  builder.single_instance = [sender](platform::App& app, std::vector<std::string> args,
                                     std::string cwd) {
    sender.send({std::move(args), std::move(cwd), app.is_main_thread()});
  };
  auto app = this->build(std::move(builder));
  ASSERT_TRUE(app);
  TempDir folder;
  this->run(*app, [&] {
    const auto second =
        this->backend_.second_start(*app, {"--open", "a b.txt"}, folder.path().string());
    ASSERT_EQ(second.code, 0) << second.output;
    auto got = receiver.receive_until(std::chrono::steady_clock::now() + kContractPatience);
    auto* handed = std::get_if<HandedOver>(&got);
    ASSERT_TRUE(handed) << "nothing was handed over";
    EXPECT_EQ(handed->args, second.args);
    EXPECT_EQ(handed->cwd, folder.path().string());
    EXPECT_TRUE(handed->on_main);
    // The running instance goes on as it was.
    EXPECT_TRUE(app->get_window("main"));
    app->exit(0);
  });
  EXPECT_EQ(this->events(), (std::vector<std::string>{"ready", "exit 0"}));
}

REGISTER_TYPED_TEST_SUITE_P(ShellContract, TasksFromWorkersRunOnTheMainThreadInTheirOrder,
                            AQueryOvertakenByTheLoopsEndAnswersWithAnError,
                            ExitEndsRunWithItsCodeUnlessPrevented,
                            TheLastWindowGoneAsksToExitWithoutACode,
                            OnlyTheLastWindowGoneAsksToExit,
                            TheSetUpHookFindsTheWindowsOfTheRecordsMarkedForCreation,
                            AFailingSetUpHookIsReportedAndEndsTheRunWith101,
                            AWindowIsMadeOnTheMainThreadUnderALabelNotInUse,
                            EmitRefusesWhatNoPageCouldReceive, DialogsNeverLeaveACallerWaiting,
                            ASecondStartHandsOverAndEndsWithZero);

}  // namespace orvelle::testing
