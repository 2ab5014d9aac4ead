/*
 * Exercises the simulated shell backend, in which SimApp stands in for a desktop app whose main
 * loop the test drives by hand. Tests build it from a ShellBuilder and a Context, start it, then
 * call pump or pump_until, so work posted from worker threads runs only when the test chooses.
 * Test hooks on SimApp inject failures (window builds, tray updates, autostart, paths) and
 * simulate outside events (tray clicks, hotkey presses, dialog answers), while accessors such as
 * emitted, dialogs and tray_layout expose what the app recorded. The throwing options turn a
 * process end into a thrown ProcessEnded, so a second start can be observed without leaving the
 * test. SimBackend and SimTrayBackend adapt the same app to the shared shell and tray contract
 * suites instantiated at the end.
 */
#include "backends/sim/shell_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "support/shell_contract.h"
#include "support/tray_contract.h"

namespace orvelle::platform::sim {
namespace {

using orvelle::testing::ProcessEnded;
using orvelle::testing::SecondStart;

// Builds a context with two window records: "main" at 1280x800, hidden unless asked, and "later"
// with create = false. Tests use this pair to check that only records meant to be created at start
// are built.
Context test_context(std::string identifier, bool main_visible = false) {
  Context context;
  context.identity = {.product_name = "Sample",
                      .version = "1.2.3",
                      .identifier = std::move(identifier),
                      .package_name = "sample"};
  context.windows.push_back(
      {.label = "main", .width = 1280, .height = 800, .visible = main_visible});
  context.windows.push_back({.label = "later", .create = false});
  return context;
}

// Replaces the process end with a throw of ProcessEnded carrying the exit code, so a path that
// would end the process unwinds back into the test instead, where EXPECT_THROW or a catch can read
// the code.
SimOptions throwing_options() {
  SimOptions options;
  options.end_process = [](int code) { throw ProcessEnded{code}; };
  return options;
}

// value() throws if the build failed. The start result is only checked, not returned, so the
// caller gets the app even when start reported an error.
std::shared_ptr<SimApp> started_app(const char* identifier) {
  auto app = SimApp::build({}, test_context(identifier), throwing_options()).value();
  EXPECT_TRUE(app->start({}).has_value());
  return app;
}

// ---- The shell's contract ----

struct SimBackend {
  // Adapts SimApp::build to the contract's signature: the contract's EndProcess goes into
  // SimOptions, and a failed build's error is passed through unchanged.
  Result<AppHandle> build(ShellBuilder builder, Context context, EndProcess end_process) {
    SimOptions options;
    options.end_process = std::move(end_process);
    auto app = SimApp::build(std::move(builder), std::move(context), std::move(options));
    if (!app) return std::unexpected(app.error());
    return AppHandle(std::move(*app));
  }
  // Keeps the identity from test_context but replaces its windows with the ones the contract asks
  // for.
  Context context(std::vector<WindowConfig> windows) {
    Context context = test_context("com.example.contract");
    context.windows = std::move(windows);
    return context;
  }
  // The downcast holds because build above wraps only SimApp instances in the handles it gives the
  // contract.
  void destroy_from_outside(App& app, const std::string& label) {
    static_cast<SimApp&>(app).destroy_window(label);
  }
  // Returns the result of wait_until on the condition that at least one dialog is open.
  bool wait_dialog_open(App& app) {
    auto& sim = static_cast<SimApp&>(app);
    return sim.wait_until([&] { return sim.dialogs().open_count() > 0; });
  }
  // A second start with the first app's context must end its process, which the throwing options
  // turn into a caught ProcessEnded; the code and the arguments are returned. If
  // build_second_start returns instead, the test is failed and -1 stands as the code.
  SecondStart second_start(App& first, std::vector<std::string> args, std::string cwd) {
    // A single_instance handler must be set, or the start counts as its own app, as
    // SimSingleInstance shows; this one does nothing.
    ShellBuilder builder{.single_instance = [](App&, std::vector<std::string>, std::string) {}};
    try {
      (void)SimApp::build_second_start(std::move(builder), first.context(), args, std::move(cwd),
                                       throwing_options());
      ADD_FAILURE() << "the second start went on";
      return {-1, args};
    } catch (const ProcessEnded& ended) {
      return {ended.code, args};
    }
  }
};

// ---- The simulated loop ----

TEST(SimLoop, TasksFromWorkersWaitForThePump) {
  // The temporary jthread is joined at once, so all 100 posts have finished before any check
  // below.
  auto app = started_app("com.example.loop");
  std::vector<int> ran;  // main thread only
  std::jthread([&] {
    for (int i = 0; i < 100; ++i)
      EXPECT_TRUE(app->run_on_main([&, i] { ran.push_back(i); }).has_value());
  }).join();
  EXPECT_TRUE(ran.empty());  // posted, not run behind the main thread's back
  // pump runs what is queued and returns how many tasks ran; the second pump, with nothing queued,
  // returns 0.
  EXPECT_EQ(app->pump(), 100u);
  EXPECT_EQ(ran.size(), 100u);
  EXPECT_EQ(app->tasks_run(), 100u);
  EXPECT_EQ(app->pump(), 0u);
}

TEST(SimLoop, EmitsFromAnyThreadAreRecordedInOrder) {
  // One emit comes from the main thread first, then 50 from a worker, so the record must hold the
  // status event followed by ticks 0 to 49: 51 events.
  auto app = started_app("com.example.emit");
  ASSERT_TRUE(app->emit("status", R"({"from":"main"})").has_value());
  std::jthread worker([&] {
    for (int i = 0; i < 50; ++i)
      EXPECT_TRUE(app->emit("tick", std::to_string(i)).has_value());
  });
  worker.join();
  auto events = app->emitted();
  ASSERT_EQ(events.size(), 51u);
  EXPECT_EQ(events[0], (EmittedEvent{"status", R"({"from":"main"})"}));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(events[i + 1], (EmittedEvent{"tick", std::to_string(i)}));

  // What no page could receive is not recorded.
  app->clear_emitted();
  // A name with a space, or a payload that does not parse as JSON, is refused, and neither leaves
  // anything in the record.
  EXPECT_FALSE(app->emit("bad name", "1").has_value());
  EXPECT_FALSE(app->emit("ok", "{not json").has_value());
  EXPECT_TRUE(app->emitted().empty());
}

TEST(SimLoop, ExitEndsThePumpedLoopWithItsCode) {
  auto app = started_app("com.example.exit");
  // exit only posts the request; the loop ends and the code is set when pump runs it.
  app->exit(7);
  EXPECT_FALSE(app->loop_ended());  // a request waits for the loop like any task
  app->pump();
  EXPECT_TRUE(app->loop_ended());
  EXPECT_EQ(app->exit_code(), 7);
  // Destroying a window that is not there changes nothing.
  app->destroy_window("unknown");
  EXPECT_EQ(app->exit_code(), 7);
}

// ---- Start ----

TEST(SimStart, RecordsTheWindowsBuiltAndStartsOnce) {
  auto app = SimApp::build({}, test_context("com.example.start")).value();
  ASSERT_TRUE(app->start({}).has_value());
  // Only "main" is built, because "later" has create = false.
  ASSERT_EQ(app->window_records_built().size(), 1u);
  EXPECT_EQ(app->window_records_built()[0].label, "main");
  auto window = app->sim_window("main");
  EXPECT_EQ(window->size(), (PhysicalSize{1280, 800}));
  // A window built from a record without a position sits at 0,0 in the simulation.
  EXPECT_EQ(window->position(), (PhysicalPosition{0, 0}));

  // A second start is refused with this message and builds nothing more.
  EXPECT_EQ(app->start({}).error().message, "the app has already started");
  EXPECT_EQ(app->window_records_built().size(), 1u);
}

TEST(SimStart, AWindowThatCannotBeBuiltEndsTheRunWith101) {
  bool hook_ran = false;
  // The setup hook only records whether it was called; the failed window build must keep it from
  // running.
  auto app = SimApp::build(ShellBuilder{.setup = [&](App&) -> Result<> {
                             hook_ran = true;
                             return {};
                           }},
                           test_context("com.example.fail"))
                 .value();
  // Arms the next window build to fail with this message; run then prints it to stderr and returns
  // 101.
  app->fail_window_build("no display");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app->run({}), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to setup app: no display\n");
  EXPECT_TRUE(app->loop_ended());
  EXPECT_FALSE(hook_ran);
}

// ---- Single instance ----

TEST(SimSingleInstance, ASecondStartReachesTheFirstThroughItsLoopAndCreatesNothing) {
  std::vector<std::vector<std::string>> received;  // main thread only
  // Each call makes a fresh builder whose single_instance handler records the arguments it
  // receives; every builder shares the same received vector.
  auto single = [&] {
    return ShellBuilder{.single_instance = [&](App&, std::vector<std::string> args, std::string) {
      received.push_back(args);
    }};
  };
  auto first = SimApp::build(single(), test_context("com.example.single")).value();
  ASSERT_TRUE(first->start({}).has_value());

  bool second_hook_ran = false;
  auto second_builder = single();
  second_builder.setup = [&](App&) -> Result<> {
    second_hook_ran = true;
    return {};
  };
  // A second start with the same identifier must end its process, so ProcessEnded is thrown, after
  // handing "--open" and "/work dir" to the first.
  EXPECT_THROW((void)SimApp::build_second_start(std::move(second_builder),
                                                test_context("com.example.single"), {"--open"},
                                                "/work dir", throwing_options()),
               ProcessEnded);
  EXPECT_TRUE(received.empty());  // it arrives through the first instance's loop
  first->pump();
  EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"--open"}}));
  // The second start's own setup never ran, and the first app built no extra window for it.
  EXPECT_FALSE(second_hook_ran);
  EXPECT_EQ(first->window_records_built().size(), 1u);

  // Another identifier, or a start that did not ask for a single instance, is its own app.
  EXPECT_TRUE(SimApp::build(single(), test_context("com.example.other"), throwing_options()));
  EXPECT_TRUE(SimApp::build({}, test_context("com.example.single"), throwing_options()));

  // Once the first is gone, the next start is the running one.
  first.reset();
  auto next = SimApp::build(single(), test_context("com.example.single"), throwing_options());
  ASSERT_TRUE(next.has_value());
}

// ---- Dialogs ----

TEST(SimDialogs, ABlockingDialogReturnsTheButtonTheUserChose) {
  // Runs twice, so that both answers, accept and decline, reach the blocking caller.
  for (bool accept : {true, false}) {
    auto app = started_app("com.example.dialog");
    std::optional<bool> chose;
    // show_blocking runs on a worker because on the main thread nobody could answer it, as the end
    // of this loop shows.
    std::jthread worker([&] {
      chose = app->dialogs().show_blocking(
          {.text = "Install the update?",
           .buttons = DialogButtons{.accept = "Install", .decline = "Later"}});
    });
    // Keeps pumping until the dialog is recorded; the assertion fails if that never happens.
    ASSERT_TRUE(app->pump_until([&] { return app->dialogs().size() == 1; }));
    const ShownDialog shown = app->dialogs()[0];
    EXPECT_TRUE(shown.blocking);
    EXPECT_EQ(shown.dialog.text, "Install the update?");
    // Without a title of its own it carries the product's name.
    EXPECT_EQ(shown.dialog.title, app->context().identity.product_name);
    EXPECT_EQ(app->dialogs().open_count(), 1u);
    // Answering dialog 0 releases the worker, whose show_blocking returns the chosen button.
    app->answer_dialog(0, accept);
    worker.join();
    EXPECT_EQ(chose, accept);
    EXPECT_EQ(app->dialogs().open_count(), 0u);

    // On the main thread nobody could answer it: recorded, and declined at once.
    EXPECT_FALSE(app->dialogs().show_blocking({.text = "main"}));
    ASSERT_EQ(app->dialogs().size(), 2u);
    EXPECT_TRUE(app->dialogs()[1].blocking);
    EXPECT_EQ(app->dialogs().open_count(), 0u);
  }
}

TEST(SimDialogs, ShowReportsTheChoiceOnTheMainThread) {
  auto app = started_app("com.example.show");
  std::vector<bool> closed;
  // show does not block, so the worker returns at once; the callback comes later, when the dialog
  // is answered.
  std::jthread worker([&] {
    EXPECT_TRUE(app->dialogs()
                    .show({.text = "Saved"},
                          [&](bool accepted) {
                            EXPECT_TRUE(app->is_main_thread());
                            closed.push_back(accepted);
                          })
                    .has_value());
  });
  worker.join();
  ASSERT_EQ(app->dialogs().size(), 1u);
  EXPECT_FALSE(app->dialogs()[0].blocking);
  EXPECT_TRUE(closed.empty());
  app->answer_dialog(0, true);
  app->answer_dialog(0, false);  // already closed
  // Only the first answer reaches the callback.
  EXPECT_EQ(closed, std::vector<bool>{true});
}

TEST(SimDialogs, AHeadlessRunPrintsAndAcceptsEveryDialog) {
  SimOptions options = throwing_options();
  // With print_dialogs set, each dialog goes to stdout and is accepted without an answer, so the
  // blocking call returns true even from a worker while nobody pumps.
  options.print_dialogs = true;
  auto app = SimApp::build({}, test_context("com.example.print"), options).value();
  ASSERT_TRUE(app->start({}).has_value());
  std::vector<bool> closed;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(app->dialogs()
                  .show({.title = "Hello", .text = "First line"},
                        [&](bool accepted) { closed.push_back(accepted); })
                  .has_value());
  std::optional<bool> chose;
  std::jthread([&] { chose = app->dialogs().show_blocking({.text = "Go on?"}); }).join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The checks follow a pump, so that a callback delivered through the loop has run before closed
  // is read.
  app->pump();
  EXPECT_EQ(closed, std::vector<bool>{true});
  EXPECT_EQ(chose, true);
  EXPECT_NE(out.find("Hello"), std::string::npos) << out;
  EXPECT_NE(out.find("First line"), std::string::npos) << out;
  EXPECT_NE(out.find("Sample"), std::string::npos) << "untitled dialogs carry the product name";
}

// ---- Windows ----

TEST(SimWindows, BuildsFromRecordsAndRefusesWhatCannotBeBuilt) {
  auto app = started_app("com.example.windows");
  // Changes made through the generic window are read back from the simulated one below.
  auto main = app->get_window("main");
  ASSERT_TRUE(main->set_size({1920, 1080}).has_value());
  ASSERT_TRUE(main->set_position({-5, 10}).has_value());
  ASSERT_TRUE(main->show().has_value());
  EXPECT_EQ(app->sim_window("main")->size(), (PhysicalSize{1920, 1080}));
  EXPECT_EQ(app->sim_window("main")->position(), (PhysicalPosition{-5, 10}));
  EXPECT_EQ(main->is_visible(), true);
  // primary_monitor returns a Result holding an optional; the simulated monitor is 1920x1080 at
  // scale 1.0.
  auto monitor = main->primary_monitor().value();
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(monitor->size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ(monitor->scale_factor, 1.0);

  // Failures can be armed at two stages, getting a builder and building from it; std::nullopt
  // disarms each.
  app->fail_window_builder("no builder");
  EXPECT_EQ(app->window_builder({.label = "x"}).error().message, "no builder");
  app->fail_window_builder(std::nullopt);
  auto builder = app->window_builder({.label = "x"}).value();
  app->fail_window_build("no surface");
  EXPECT_EQ(builder->build().error().message, "no surface");
  app->fail_window_build(std::nullopt);
  auto other = builder->build();
  ASSERT_TRUE(other.has_value());
  // Each built window gets its own native handle, and the record count grows to two: main and x.
  EXPECT_NE((*other)->native_handle().value(), main->native_handle().value());
  EXPECT_EQ(app->window_records_built().size(), 2u);
}

// ---- Tray ----

class SimTrayTest : public ::testing::Test {
 protected:
  // Builds a menu of playpause, the checked react, a separator, a Background submenu holding
  // aurora, a separator and the disabled locked item, then a disabled Disabled submenu holding
  // hidden. In make_item the third argument is enabled; make_check_item adds the checked mark
  // after it.
  void SetUp() override {
    app_ = started_app("com.example.tray");
    Tray& tray = app_->tray();
    play_ = tray.make_item("playpause", "Play", true).value();
    react_ = tray.make_check_item("react", "React to music", true, true).value();
    auto aurora = tray.make_check_item("bg-aurora", "Aurora", true, false).value();
    auto locked = tray.make_item("locked", "Locked", false).value();
    auto hidden = tray.make_item("hidden", "Hidden", true).value();
    auto background = tray.make_submenu("Background", true, {aurora, Separator{}, locked}).value();
    auto disabled = tray.make_submenu("Disabled", false, {hidden}).value();
    auto menu = tray.make_menu({play_, react_, Separator{}, background, disabled}).value();
    // The handler records the item id together with react's mark as read at the time the handler
    // runs.
    ASSERT_TRUE(tray.build_icon({.id = "main",
                                 .tooltip = "Sample",
                                 .menu = menu,
                                 .on_menu_event =
                                     [this](App& app, const std::string& id) {
                                       EXPECT_TRUE(app.is_main_thread());
                                       // The mark has flipped before the handler looks.
                                       auto checked = react_->is_checked();
                                       // value_or(false) reports "react off" when is_checked
                                       // itself failed.
                                       clicks_.push_back(id + (checked.value_or(false)
                                                                   ? " (react on)"
                                                                   : " (react off)"));
                                     }})
                    .has_value());
  }

  // Each test gets its own started app.
  std::shared_ptr<SimApp> app_;
  std::shared_ptr<MenuItem> play_;
  std::shared_ptr<CheckMenuItem> react_;
  // Filled only by the menu handler, which runs on the main thread.
  std::vector<std::string> clicks_;
};

TEST_F(SimTrayTest, DescribesTheMenuOfTheBuiltIcon) {
  // tray_layout has one line per entry, indented by two spaces inside a submenu. TrayItemState
  // holds id, text, enabled and the checked mark, which is empty for plain items.
  EXPECT_TRUE(app_->tray_built());
  EXPECT_EQ(app_->tray_layout(),
            (std::vector<std::string>{"item playpause", "check react", "separator",
                                      "submenu Background", "  check bg-aurora", "  separator",
                                      "  item locked", "submenu Disabled", "  item hidden"}));
  EXPECT_EQ(app_->tray_item("bg-aurora"),
            (SimApp::TrayItemState{"bg-aurora", "Aurora", true, false}));
  EXPECT_EQ(app_->tray_item("locked"), (SimApp::TrayItemState{"locked", "Locked", false, {}}));
  EXPECT_EQ(app_->tray_item("missing"), std::nullopt);
}

TEST_F(SimTrayTest, AClickFromElsewhereIsDeliveredByTheMainLoop) {
  // The click from a worker is only queued; react started checked, so after its flip the handler
  // sees it off.
  std::jthread([&] { app_->click_tray_item("react"); }).join();
  EXPECT_TRUE(clicks_.empty());
  app_->pump();
  EXPECT_EQ(clicks_, std::vector<std::string>{"react (react off)"});
}

TEST_F(SimTrayTest, ItemUpdatesChangeTheMenuUnlessTheyFail) {
  // With updates working, set_text and set_checked show up in the described menu at once.
  ASSERT_TRUE(play_->set_text("Pause").has_value());
  ASSERT_TRUE(react_->set_checked(false).has_value());
  EXPECT_EQ(app_->tray_item("playpause")->text, "Pause");
  EXPECT_EQ(app_->tray_item("react")->checked, false);

  // While updates fail, the setters and is_checked all return errors, and the menu keeps "Pause";
  // once updates work again, is_checked reports the false set earlier.
  app_->fail_tray_item_updates(true);
  EXPECT_FALSE(play_->set_text("Play").has_value());
  EXPECT_FALSE(react_->set_checked(true).has_value());
  EXPECT_FALSE(react_->is_checked().has_value());
  EXPECT_EQ(app_->tray_item("playpause")->text, "Pause");
  app_->fail_tray_item_updates(false);
  EXPECT_EQ(react_->is_checked(), false);
}

TEST(SimTray, BuildingTheIconCanFail) {
  SimOptions options = throwing_options();
  // tray_icon_error makes build_icon fail with that message and leaves no icon built, even on an
  // app that was never started.
  options.tray_icon_error = "no tray host";
  auto app = SimApp::build({}, test_context("com.example.trayfail"), options).value();
  auto menu = app->tray().make_menu({}).value();
  auto built = app->tray().build_icon({.id = "main", .menu = menu});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "no tray host");
  EXPECT_FALSE(app->tray_built());
}

// The tray's contract, on the simulated tray of a started app.
class SimTrayBackend {
 public:
  // The tray contract drives the simulated tray through these calls.
  Tray& tray() { return app_->tray(); }
  std::optional<orvelle::testing::ShownItem> shown(std::string_view id) {
    auto item = app_->tray_item(id);
    if (!item) return std::nullopt;
    return orvelle::testing::ShownItem{item->text, item->enabled, item->checked};
  }
  // Clicks and then pumps once, so the handler has run by the time activate returns.
  void activate(std::string_view id) {
    app_->click_tray_item(id);
    app_->pump();
  }
  void activate_unknown() { activate("nowhere"); }

 private:
  // Each backend object gets its own started app.
  std::shared_ptr<SimApp> app_ = started_app("com.example.traycontract");
};

// ---- Shortcuts ----

TEST(SimShortcuts, OnlyRegisteredCombinationsReachTheHandler) {
  std::vector<std::string> presses;
  // The handler records key.key, which parse gives in its normalised spelling, so "P" arrives as
  // "KeyP".
  ShellBuilder builder{.global_shortcuts = [&](App& app, const HotKey& key, ShortcutState state) {
    EXPECT_TRUE(app.is_main_thread());
    presses.push_back(key.key + (state == ShortcutState::Pressed ? " down" : " up"));
  }};
  auto app = SimApp::build(std::move(builder), test_context("com.example.keys")).value();
  auto& shortcuts = app->global_shortcuts();
  const HotKey play = shortcuts.parse("Ctrl+Alt+Super+P").value();
  const HotKey next = shortcuts.parse("Ctrl+Alt+Super+BracketRight").value();
  const HotKey taken = shortcuts.parse("Ctrl+Alt+T").value();
  // Marks this combination as held by another program, so registering it must fail with an error
  // naming it.
  app->take_hotkey_elsewhere(taken);

  ASSERT_TRUE(shortcuts.register_hotkey(play).has_value());
  // Registering the same hotkey twice fails, and the message uses the normalised spelling
  // Control+Alt+Super+KeyP.
  EXPECT_EQ(shortcuts.register_hotkey(play).error().message,
            "hotkey Control+Alt+Super+KeyP is already registered");
  auto elsewhere = shortcuts.register_hotkey(taken);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_NE(elsewhere.error().message.find("Control+Alt+KeyT"), std::string::npos);

  // From a worker the registration is carried out by the main thread.
  std::optional<Result<>> from_worker;
  // The worker's registration waits for the main thread, so the loop is pumped until both hotkeys
  // are registered before the worker is joined.
  std::jthread worker([&] { from_worker = shortcuts.register_hotkey(next); });
  ASSERT_TRUE(app->pump_until([&] { return app->registered_hotkeys().size() == 2; }));
  worker.join();
  EXPECT_TRUE(from_worker->has_value());
  EXPECT_EQ(app->registered_hotkeys(), (std::vector<HotKey>{play, next}));

  // Only registered keys reach the handler: taken was never registered, and next is pressed after
  // unregister_all, so only play's down and up are recorded.
  app->press_hotkey(play, ShortcutState::Pressed);
  app->press_hotkey(play, ShortcutState::Released);
  app->press_hotkey(taken, ShortcutState::Pressed);
  ASSERT_TRUE(shortcuts.unregister_all().has_value());
  app->press_hotkey(next, ShortcutState::Pressed);
  EXPECT_EQ(presses, (std::vector<std::string>{"KeyP down", "KeyP up"}));
  EXPECT_TRUE(app->registered_hotkeys().empty());
  // After unregister_all, play can be registered again.
  EXPECT_TRUE(shortcuts.register_hotkey(play).has_value());
}

// ---- Start at login and paths ----

TEST(SimAutostart, KeepsItsStateOrFailsEveryCall) {
  // Runs once without an error and once with one. With an error, every call fails with it, and the
  // stored state stays as the options set it.
  for (std::optional<std::string> error : {std::optional<std::string>{}, {"no session bus"}}) {
    SimOptions options = throwing_options();
    options.autostart_enabled = true;
    options.autostart_error = error;
    auto app = SimApp::build({}, test_context("com.example.login"), options).value();
    auto& autostart = app->autostart();
    if (error) {
      EXPECT_EQ(autostart.is_enabled().error().message, *error);
      EXPECT_EQ(autostart.disable().error().message, *error);
      EXPECT_EQ(autostart.enable().error().message, *error);
      EXPECT_TRUE(app->autostart_enabled());
    } else {
      EXPECT_EQ(autostart.is_enabled(), true);
      ASSERT_TRUE(autostart.disable().has_value());
      EXPECT_EQ(autostart.is_enabled(), false);
      EXPECT_FALSE(app->autostart_enabled());
    }
  }
}

TEST(SimPaths, FollowTheOptionsOrTheSystem) {
  // ScopedEnv sets these variables for this test only.
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/conf");
  env.set("TMPDIR", "/scratch");
  struct Case {
    const char* name;
    std::optional<std::string> config_error;
    std::optional<std::filesystem::path> exe;
    std::optional<std::string> exe_error;
    std::string config;
    std::string current_exe;
  };
  // The config folder is XDG_CONFIG_HOME joined with the identifier, and current_exe is the option
  // when given, else the running executable. Each error option replaces its result with that
  // error; "platform" marks the row compared against running_executable().
  const Case cases[] = {
      {"system", {}, {}, {}, "/conf/com.example.paths", "platform"},
      {"given executable",
       {},
       "/opt/sample/bin/sample",
       {},
       "/conf/com.example.paths",
       "/opt/sample/bin/sample"},
      {"failures", "no home folder", "/opt/sample/bin/sample", "readlink failed",
       "error: no home folder", "error: readlink failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions options = throwing_options();
    options.app_config_dir_error = c.config_error;
    options.current_exe = c.exe;
    options.current_exe_error = c.exe_error;
    auto app = SimApp::build({}, test_context("com.example.paths"), options).value();
    // Turns a result into text, so rows can compare success and error alike: the path, or "error:
    // " plus the message.
    auto text = [](const Result<std::filesystem::path>& path) {
      return path ? path->string() : "error: " + path.error().message;
    };
    EXPECT_EQ(text(app->paths().app_config_dir()), c.config);
    EXPECT_EQ(app->paths().temp_dir(), "/scratch");
    const std::string exe = text(app->paths().current_exe());
    if (c.current_exe == "platform") {
      EXPECT_EQ(exe, text(running_executable()));
    } else {
      EXPECT_EQ(exe, c.current_exe);
    }
  }
}

// ---- Page calls ----

TEST(SimCalls, GoThroughTheDispatcherOnTheMainThread) {
  int answered = 0;  // main thread only
  // For a command it does not know, the handler returns false, which makes call report "Command
  // shout not found". For echo it resolves with the text as a JSON string, or rejects with the
  // argument error.
  ShellBuilder builder{.invoke_handler = [&](App& app, Invoke& call) {
    if (call.command() != "echo") return false;
    EXPECT_TRUE(app.is_main_thread());
    auto text = call.string_arg("text");
    text ? call.resolve(nlohmann::json(*text).dump()) : call.reject(text.error().message);
    ++answered;
    return true;
  }};
  auto app = SimApp::build(std::move(builder), test_context("com.example.calls")).value();
  // On the main thread call returns the answer directly; the answer is JSON text, so "hi" comes
  // back quoted.
  EXPECT_EQ(app->call("echo", {{"text", "hi"}}).value(), "\"hi\"");
  // A non-string argument is rejected with this message.
  EXPECT_EQ(app->call("echo", {{"text", 1}}).error().message,
            "invalid args `text` for command `echo`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(app->call("shout", nlohmann::json::object()).error().message,
            "Command shout not found");

  std::optional<Result<std::string>> from_worker;
  std::jthread worker([&] { from_worker = app->call("echo", {{"text", "there"}}); });
  // answered is 2 after the two echo calls above; the worker's call makes it 3 once a pump has run
  // it.
  ASSERT_TRUE(app->pump_until([&] { return answered == 3; }));
  worker.join();
  EXPECT_EQ(from_worker->value(), "\"there\"");
}

}  // namespace
}  // namespace orvelle::platform::sim

namespace orvelle::testing {
// Runs the shared contract suites against the simulated backends.
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, ShellContract, platform::sim::SimBackend);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, TrayContract, platform::sim::SimTrayBackend);
}  // namespace orvelle::testing
