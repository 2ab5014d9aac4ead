/*
 * Tests the tray menu built by build_tray and the click handler handle_menu_event on a simulated
 * app and desktop. make_app puts a shared AppState with a settings-file path and a SimDesktop with
 * a desktop shell into the builder, installs build_tray as the set-up hook and clears the updater
 * endpoints. start_app then runs the app, keeps the main window and clears the recorded desktop
 * calls, so later checks see only what a click did. Tests click items and compare the stored
 * settings, the saved file, emitted "settings" events, item marks and labels, hotkey
 * registrations, the autostart state and window visibility. end_process throws ProcessEnded so the
 * quit path can be observed.
 */
#include "desktop/tray_menu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "backends/sim/shell_sim.h"
#include "backends/sim/win32_sim.h"
#include "config/context.h"
#include "core/app_state.h"
#include "core/page_settings.h"
#include "core/settings_file.h"
#include "desktop/attach.h"
#include "desktop/wallpaper.h"
#include "support/scoped_env.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;
using platform::kNoWindow;
using platform::sim::EmittedEvent;
using platform::sim::SimApp;
using platform::sim::SimOptions;
using TrayItemState = SimApp::TrayItemState;

// Thrown by the simulated end_process so a test can catch the exit code instead of the process
// ending.
struct ProcessEnded {
  int code;
};

// The shell with its hidden wallpaper window "main" on a simulated desktop with a desktop shell,
// the AppState with a settings file path, and the tray built as the set-up hook builds it.
class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("ORVELLE_DEMO");
    env_.unset("ORVELLE_DEMO_CONTROLS");
  }

  // Kept apart from start_app so a test can switch on a simulated failure, such as failing item
  // updates, between building and starting.
  void make_app(Settings settings = default_settings(), SimOptions options = {}) {
    state_ = std::make_shared<AppState>(std::move(settings));
    // With a settings path set, each save writes to dir_, where saved() reads it back.
    state_->settings_path.set(settings_file());
    desktop_ = std::make_shared<platform::sim::SimDesktop>();
    // The desktop needs a shell for the wallpaper window to be attached beneath it.
    desktop_->add_shell();
    platform::ShellBuilder builder;
    builder.state.manage(state_);
    builder.state.manage<platform::Win32>(desktop_);
    builder.setup = [](platform::App& app) { return build_tray(app); };
    options.end_process = [](int code) { throw ProcessEnded{code}; };
    auto context = build_context();
    // With no endpoints an update check cannot reach the network and ends with an error straight
    // away.
    context.updater.endpoints.clear();  // an update check fails at once, off the network
    app_ = SimApp::build(std::move(builder), std::move(context), std::move(options)).value();
  }
  void start_app() {
    // On an exit request that carries a code, records whether quitting was already set at that
    // moment, which the quit test checks.
    ASSERT_TRUE(app_->start([this](platform::App&, platform::RunEvent& event) {
                      auto* exit = std::get_if<platform::run_event::ExitRequested>(&event);
                      if (exit && exit->code) quitting_at_exit_ = state_->quitting.get();
                    })
                    .has_value());
    window_ = app_->get_window(kMainWindow);
    ASSERT_NE(window_, nullptr);
    // Startup itself attaches and refreshes the wallpaper, so the call log is cleared to leave
    // only calls made by later clicks.
    desktop_->clear_calls();
  }
  void start(Settings settings = default_settings(), SimOptions options = {}) {
    make_app(std::move(settings), std::move(options));
    start_app();
  }

  fs::path settings_file() const { return dir_.path() / "settings.json"; }
  // Returns nullopt when no file exists, so a test can tell "never saved" apart from a save of the
  // default settings.
  std::optional<std::string> saved() const {
    if (!fs::exists(settings_file())) return std::nullopt;
    return testing::read_file(settings_file());
  }
  // value() throws when no item has that id, failing the test at the lookup.
  TrayItemState item(std::string_view id) const { return app_->tray_item(id).value(); }
  // checked is nullopt for plain items and set for check items.
  std::optional<bool> mark(std::string_view id) const { return item(id).checked; }
  void play() { state_->track.set(Track{.title = "Song", .playing = true, .key = "song"}); }
  // The desktop refresh and the attachment are the only users of the windowing layer here.
  bool desktop_touched() const { return !desktop_->calls().empty(); }
  // The three default shortcuts parsed in play/pause, next, previous order, the order in which the
  // registrations are compared.
  std::vector<platform::HotKey> default_hotkeys() {
    const Shortcuts defaults = default_shortcuts();
    return {app_->global_shortcuts().parse(defaults.play_pause).value(),
            app_->global_shortcuts().parse(defaults.next).value(),
            app_->global_shortcuts().parse(defaults.previous).value()};
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<platform::sim::SimDesktop> desktop_;
  std::shared_ptr<SimApp> app_;
  std::shared_ptr<platform::Window> window_;
  std::optional<bool> quitting_at_exit_;
};

// The flattened tray layout: two leading spaces mark an entry inside the submenu above it, and the
// word before each id gives its kind.
const std::vector<std::string> kLayout = {
    "item playpause",
    "item next",
    "item previous",
    "separator",
    "submenu Background",
    "  check background:aurora",
    "  check background:glow",
    "  check background:wave",
    "  check background:solid",
    "submenu Colors",
    "  check colors:1",
    "  check colors:2",
    "  check colors:3",
    "submenu Motion",
    "  check motion:subtle",
    "  check motion:calm",
    "  check motion:normal",
    "  check motion:wild",
    "check react",
    "separator",
    "check enabled",
    "check clickable",
    "check shortcuts",
    "submenu Hide When Paused",
    "  check hide:1m",
    "  check hide:10m",
    "  check hide:never",
    "check login",
    "separator",
    "item about",
    "item updates",
    "item quit",
};

TEST_F(TrayMenu, TheMenuShowsTheSettingsAndLoginStateItWasBuiltFrom) {
  Settings changed = default_settings();
  changed.enabled = false;
  changed.clickable = true;
  changed.react_to_music = false;
  changed.background = "solid";
  changed.colors = "1";
  changed.motion = "subtle";
  changed.hide = "never";
  changed.shortcuts.enabled = false;
  const struct Case {
    const char* name;
    Settings settings;
    bool login;
  } cases[] = {{"defaults", default_settings(), false}, {"every setting changed", changed, true}};

  // The hint goes after a tab while shortcuts are on; the marks: with the defaults, then with
  // everything changed.
  const struct Row {
    const char* id;
    const char* text;
    const char* hint;
    bool enabled;
    // marks[0] belongs to the "defaults" case and marks[1] to "every setting changed"; it stays
    // empty for items that are not check items.
    std::optional<bool> marks[2];
  } rows[] = {
      {"playpause", "Play / Pause", "Ctrl+Alt+Win+P", true, {}},
      {"next", "Next Track", "Ctrl+Alt+Win+]", true, {}},
      {"previous", "Previous Track", "Ctrl+Alt+Win+[", true, {}},
      {"background:aurora", "Aurora", "", true, {true, false}},
      {"background:glow", "Glow", "", true, {false, false}},
      {"background:wave", "Wave", "", true, {false, false}},
      {"background:solid", "Solid Color", "", true, {false, true}},
      {"colors:1", "1 Color", "", true, {false, true}},
      {"colors:2", "2 Colors", "", true, {false, false}},
      {"colors:3", "3 Colors", "", true, {true, false}},
      {"motion:subtle", "Subtle", "", true, {false, true}},
      {"motion:calm", "Calm", "", true, {false, false}},
      {"motion:normal", "Normal", "", true, {true, false}},
      {"motion:wild", "Wild", "", true, {false, false}},
      {"react", "React to Music", "", true, {true, false}},
      {"enabled", "Show on Desktop", "", true, {true, false}},
      {"clickable", "Clickable Controls (covers desktop icons)", "", true, {false, true}},
      {"shortcuts", "Keyboard Shortcuts", "", true, {true, false}},
      {"hide:1m", "After 1 Minute", "", true, {true, false}},
      {"hide:10m", "After 10 Minutes", "", true, {false, false}},
      {"hide:never", "Never", "", true, {false, true}},
      {"login", "Open at Login", "", true, {false, true}},
      {"updates", "Check for Updates\u2026", "", true, {}},
      {"quit", "Quit Orvelle", "", true, {}},
  };

  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    // autostart_enabled sets the login state the tray reads when it builds the "login" item.
    start(c.settings, {.autostart_enabled = c.login});
    EXPECT_TRUE(app_->tray_built());
    EXPECT_EQ(app_->tray_layout(), kLayout);
    for (const Row& row : rows) {
      std::string text = row.text;
      // The hint is added only when the row has one and shortcuts are on: with the defaults
      // "playpause" reads "Play / Pause\tCtrl+Alt+Win+P", and in the changed case just "Play /
      // Pause".
      if (*row.hint && c.settings.shortcuts.enabled) text += std::string("\t") + row.hint;
      EXPECT_EQ(item(row.id), (TrayItemState{row.id, text, row.enabled, row.marks[index]}));
    }
    // The version item is disabled and shows the name with the version from the context, checked
    // next.
    EXPECT_EQ(item("about"), (TrayItemState{"about", "Orvelle 0.1.0", false, {}}));
    EXPECT_EQ(app_->context().identity.version, "0.1.0");
    // Building changes nothing.
    EXPECT_EQ(saved(), std::nullopt);
    EXPECT_TRUE(app_->emitted().empty());
    EXPECT_EQ(app_->autostart_enabled(), c.login);
  }
}

TEST_F(TrayMenu, TheLoginMarkIsOffWhenTheServiceCannotSay) {
  // The service reports an error while claiming autostart is on, and the mark still shows off.
  start(default_settings(), {.autostart_error = "no autostart folder", .autostart_enabled = true});
  EXPECT_EQ(mark("login"), false);
}

TEST_F(TrayMenu, HintsThatCannotBeSetLeaveTheBareLabelsAndTheBuildGoesOn) {
  make_app();
  // Set before start so setting the hints fails while the tray is built.
  app_->fail_tray_item_updates(true);
  start_app();
  EXPECT_TRUE(app_->tray_built());
  EXPECT_EQ(item("playpause").text, "Play / Pause");
  EXPECT_EQ(item("next").text, "Next Track");
  EXPECT_EQ(item("previous").text, "Previous Track");
}

TEST_F(TrayMenu, AnIconOrItemThatCannotBeMadeEndsTheBuildWithItsError) {
  // The icon cannot be made: nothing is shown.
  make_app(default_settings(), {.tray_icon_error = "no tray host"});
  ::testing::internal::CaptureStderr();
  auto started = app_->start({});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "no tray host");
  EXPECT_FALSE(app_->tray_built());

  // Not even the first item can be made: the error is that one.
  start();
  Result<> built;
  std::jthread([&] { built = build_tray(*app_); }).join();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "tray calls must be made on the main thread");
}

// Every value the settings allow for each option field: the menu offers each one.
const std::vector<std::pair<std::string, std::vector<std::string>>> kGroups = [] {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const char* key : {"background", "colors", "motion", "hide"}) {
    std::vector<std::string> values;
    for (auto value : option_values(key))
      values.emplace_back(value);
    groups.emplace_back(key, std::move(values));
  }
  return groups;
}();

TEST_F(TrayMenu, EveryChoiceIsStoredCheckedAloneSentSavedAndShown) {
  start();
  // With a track playing, each stored change ends with the wallpaper shown, which is checked
  // below.
  play();
  Settings expected = default_settings();
  for (const auto& [key, values] : kGroups) {
    for (const auto& value : values) {
      const std::string id = key + ":" + value;
      SCOPED_TRACE(id);
      app_->clear_emitted();
      desktop_->clear_calls();
      app_->click_tray_item(id);

      // The expected settings take each choice the same way, so the check after every click covers
      // the whole settings object.
      apply_choice(expected, key, value);
      EXPECT_EQ(*option_value(state_->settings.get(), key), value);
      EXPECT_EQ(state_->settings.get(), expected);
      // Within a group exactly the chosen value is checked and every other value unchecked.
      for (const auto& other : values)
        EXPECT_EQ(mark(key + ":" + other), other == value) << other;
      // Exactly one "settings" event, carrying the page settings serialised from the expected
      // settings.
      EXPECT_EQ(app_->emitted(),
                (std::vector<EmittedEvent>{{"settings", page_settings(expected).dump()}}));
      EXPECT_EQ(saved(), settings_file_text(expected));
      EXPECT_TRUE(desktop_touched());
      EXPECT_EQ(window_->is_visible(), true);
    }
  }
}

TEST_F(TrayMenu, ChoosingTheCheckedOptionAgainKeepsItCheckedAndStillSendsSavesAndRefreshes) {
  start();
  play();
  // Reselecting the option already in force leaves the settings equal to the defaults yet still
  // emits, saves and shows the window.
  app_->click_tray_item("background:aurora");
  EXPECT_EQ(mark("background:aurora"), true);
  EXPECT_EQ(mark("background:glow"), false);
  EXPECT_EQ(state_->settings.get(), default_settings());
  EXPECT_EQ(app_->emitted(),
            (std::vector<EmittedEvent>{
                {"settings",
                 R"({"background":"aurora","colors":3,"motion":"normal","showControls":false})"}}));
  EXPECT_EQ(saved(), settings_file_text(default_settings()));
  EXPECT_EQ(window_->is_visible(), true);
}

TEST_F(TrayMenu, AHideDelaySendsUnchangedPageSettingsAndIsSaved) {
  start();
  app_->click_tray_item("hide:10m");
  // The hide delay is not part of the page settings, so the payload equals the defaults while the
  // file holds "10m".
  EXPECT_EQ(app_->emitted(),
            (std::vector<EmittedEvent>{
                {"settings",
                 R"({"background":"aurora","colors":3,"motion":"normal","showControls":false})"}}));
  ASSERT_TRUE(saved());
  EXPECT_NE(saved()->find(R"("hide": "10m")"), std::string::npos) << *saved();
}

TEST_F(TrayMenu, IdsTheMenuDoesNotOfferChangeNothing) {
  start();
  play();
  // The version item never delivers.
  app_->click_tray_item("about");
  // The others cannot come from the menu; the handler is given them straight.
  for (const char* id :
       {"unknown", "", "about", "Quit", "background", "background:glow:x", "background:", ":glow",
        "Background:glow", "colors:4", "hide:10M", "motion: wild", "login:on", "react:", "::"}) {
    SCOPED_TRACE(id);
    // Called with an empty TrayItems, as the handler would be for an id no item produced.
    handle_menu_event(*app_, TrayItems{}, id);
  }
  // Nothing observable may change: no store, save, event, desktop call, shown window, mark change,
  // loop end or quitting flag.
  EXPECT_EQ(state_->settings.get(), default_settings());
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_FALSE(desktop_touched());
  EXPECT_EQ(window_->is_visible(), false);
  EXPECT_EQ(mark("background:aurora"), true);
  EXPECT_FALSE(app_->loop_ended());
  EXPECT_FALSE(state_->quitting.get());
}

// The four switches that are settings: the item's mark becomes the setting.
struct Switch {
  const char* id;
  // Returns a reference into the settings, so one accessor both sets the expected value and reads
  // the stored one.
  std::function<bool&(Settings&)> field;
};
const Switch kSwitches[] = {
    {"enabled", [](Settings& s) -> bool& { return s.enabled; }},
    {"react", [](Settings& s) -> bool& { return s.react_to_music; }},
    {"clickable", [](Settings& s) -> bool& { return s.clickable; }},
    {"shortcuts", [](Settings& s) -> bool& { return s.shortcuts.enabled; }},
};

// Every switch starts on, so the first click on each one turns it off.
Settings all_switches_on() {
  Settings settings = default_settings();
  for (const auto& s : kSwitches)
    s.field(settings) = true;
  return settings;
}

TEST_F(TrayMenu, ASwitchStoresTheMarkSavesAndRefreshes) {
  for (const auto& s : kSwitches) {
    SCOPED_TRACE(s.id);
    // Each switch gets a fresh app and settings file.
    start(all_switches_on());
    // A wallpaper on show: each refresh either keeps it there, walking the windows above it, or
    // hides it.
    play();
    // With a track playing and Show on Desktop on, the refresh shows the wallpaper before any
    // click.
    refresh_wallpaper(*app_);
    ASSERT_EQ(window_->is_visible(), true);
    Settings expected = all_switches_on();
    // The first click unchecks the item, giving false, and the second checks it again, giving
    // true.
    for (bool value : {false, true}) {
      desktop_->clear_calls();
      app_->click_tray_item(s.id);
      s.field(expected) = value;
      EXPECT_EQ(mark(s.id), value);
      EXPECT_EQ(state_->settings.get(), expected);
      EXPECT_EQ(saved(), settings_file_text(expected));
      // Visibility follows Show on Desktop, and while it is on the refresh must have reached the
      // desktop.
      EXPECT_EQ(window_->is_visible(), expected.enabled);
      if (expected.enabled) {
        EXPECT_TRUE(desktop_touched());
      }
    }
    // No switch emits a "settings" event, unlike the option choices.
    EXPECT_TRUE(app_->emitted().empty());
  }
}

TEST_F(TrayMenu, AMarkThatCannotBeReadCountsAsChecked) {
  for (const auto& s : kSwitches) {
    SCOPED_TRACE(s.id);
    start(all_switches_on());
    app_->fail_tray_item_updates(true);
    // With item reads failing the handler treats the mark as checked, so each switch stays on; the
    // file is still written with the unchanged settings.
    app_->click_tray_item(s.id);  // the user unchecks it, but the handler cannot read that
    EXPECT_EQ(state_->settings.get(), all_switches_on());
    EXPECT_EQ(saved(), settings_file_text(all_switches_on()));
  }
}

TEST_F(TrayMenu, ShowOnDesktopOffHidesTheWallpaper) {
  start();
  play();
  // Any stored change runs the refresh, which shows the wallpaper because a track is playing.
  app_->click_tray_item("hide:1m");  // any stored change shows it while a track plays
  ASSERT_EQ(window_->is_visible(), true);
  app_->click_tray_item("enabled");
  EXPECT_EQ(window_->is_visible(), false);
}

TEST_F(TrayMenu, ClickableReattachesTheWallpaperInItsMode) {
  start();
  const auto wall = desktop_->window_handle(window_).value();
  // Attached as not clickable, the wallpaper is given a parent window, recorded as worker_w.
  attach_to_desktop(*app_, window_, false);
  const auto worker_w = desktop_->window(wall)->parent;
  ASSERT_NE(worker_w, kNoWindow);

  // Turning Clickable on leaves the wallpaper with no parent, and turning it off puts it back
  // under the same parent.
  app_->click_tray_item("clickable");
  EXPECT_EQ(desktop_->window(wall)->parent, kNoWindow);
  app_->click_tray_item("clickable");
  EXPECT_EQ(desktop_->window(wall)->parent, worker_w);
}

TEST_F(TrayMenu, ClickableWithoutTheWindowIsStoredAndSavedOnly) {
  start();
  // Without the main window there is nothing to reattach, so the click only stores and saves.
  app_->destroy_window(kMainWindow);
  desktop_->clear_calls();
  app_->click_tray_item("clickable");
  EXPECT_TRUE(state_->settings.get().clickable);
  Settings expected = default_settings();
  expected.clickable = true;
  EXPECT_EQ(saved(), settings_file_text(expected));
  EXPECT_FALSE(desktop_touched());
}

TEST_F(TrayMenu, KeyboardShortcutsRedoTheLabelsAndTheRegistrations) {
  Settings settings = default_settings();
  settings.shortcuts.enabled = false;
  start(settings);
  const std::vector<std::string> bare = {"Play / Pause", "Next Track", "Previous Track"};
  const std::vector<std::string> hinted = {"Play / Pause\tCtrl+Alt+Win+P",
                                           "Next Track\tCtrl+Alt+Win+]",
                                           "Previous Track\tCtrl+Alt+Win+["};
  auto labels = [&] {
    return std::vector<std::string>{item("playpause").text, item("next").text,
                                    item("previous").text};
  };
  EXPECT_EQ(labels(), bare);
  EXPECT_TRUE(app_->registered_hotkeys().empty());

  // Turning shortcuts on adds the tab hints and registers the three default hotkeys in order;
  // turning them off again removes both.
  app_->click_tray_item("shortcuts");
  EXPECT_EQ(labels(), hinted);
  EXPECT_EQ(app_->registered_hotkeys(), default_hotkeys());
  EXPECT_TRUE(state_->settings.get().shortcuts.enabled);

  app_->click_tray_item("shortcuts");
  EXPECT_EQ(labels(), bare);
  EXPECT_TRUE(app_->registered_hotkeys().empty());
  // After two toggles the file holds the starting settings again.
  EXPECT_EQ(saved(), settings_file_text(settings));
}

TEST_F(TrayMenu, TransportItemsSendTheirRequestsOnly) {
  start();
  // The sender is placed in the AppState, where the transport items send their commands.
  auto [sender, receiver] = make_channel<MediaCommand>();
  state_->media_commands.set(std::move(sender));
  for (const char* id : {"playpause", "next", "previous"})
    app_->click_tray_item(id);
  for (MediaCommand expected :
       {MediaCommand::PlayPause, MediaCommand::Next, MediaCommand::Previous}) {
    // With a deadline of now, the receive waits for nothing, so each command must already be
    // queued, in click order.
    auto got = receiver.receive_until(std::chrono::steady_clock::now());
    ASSERT_TRUE(std::holds_alternative<MediaCommand>(got));
    EXPECT_EQ(std::get<MediaCommand>(got), expected);
  }
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_FALSE(desktop_touched());
}

TEST_F(TrayMenu, OpenAtLoginFollowsTheMarkAndTouchesNoSetting) {
  start();
  // Login starts off, so the first click turns it on and the second off, without writing to
  // stderr.
  for (bool on : {true, false}) {
    ::testing::internal::CaptureStderr();
    app_->click_tray_item("login");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(app_->autostart_enabled(), on);
    EXPECT_EQ(mark("login"), on);
  }
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_FALSE(desktop_touched());
}

TEST_F(TrayMenu, AFailedLoginChangeIsSaidAndTheMarkShowsTheRealState) {
  start(default_settings(), {.autostart_error = "permission denied"});
  ::testing::internal::CaptureStderr();
  app_->click_tray_item("login");
  // The failure goes to stderr with the "[login]" prefix, and the mark is reset to the real state,
  // off.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[login] couldn't change Open at Login: permission denied\n");
  EXPECT_EQ(mark("login"), false);
  EXPECT_EQ(saved(), std::nullopt);
}

TEST_F(TrayMenu, AnUnreadableLoginMarkCountsAsUnchecked) {
  start();
  app_->fail_tray_item_updates(true);
  // The user's check cannot be read, so the handler treats it as unchecked and autostart stays
  // off.
  app_->click_tray_item("login");  // checked by the user, but the handler cannot read that
  EXPECT_FALSE(app_->autostart_enabled());
}

TEST_F(TrayMenu, AnUpdateCheckRunsWithoutTheMenuWaitingAndOneAtATime) {
  start();
  // The handler returns at once, and the check reports on its own; a second click while it
  // runs starts nothing.
  app_->click_tray_item("updates");
  // Two quick clicks produce one failed check and so one dialog.
  app_->click_tray_item("updates");
  ASSERT_TRUE(app_->pump_until([&] { return app_->dialogs().size() == 1; }));
  // While the first failure dialog waits for an answer the check has not ended, so this click also
  // starts nothing.
  app_->click_tray_item("updates");
  EXPECT_TRUE(app_->dialogs()[0].blocking);
  EXPECT_EQ(app_->dialogs()[0].dialog.title, "Couldn't check for updates");
  app_->answer_dialog(0, true);
  // Once the check has ended, a click checks again; the clicks before it started nothing.
  ASSERT_TRUE(app_->pump_until([&] {
    app_->click_tray_item("updates");
    return app_->dialogs().size() >= 2;
  }));
  EXPECT_EQ(app_->dialogs().size(), 2u);
  EXPECT_EQ(app_->dialogs()[1].dialog.title, "Couldn't check for updates");
  app_->answer_dialog(1, true);
  EXPECT_EQ(saved(), std::nullopt);
}

TEST_F(TrayMenu, QuitMarksTheEndExitsWithZeroAndSavesOnceMore) {
  start();
  // Changed under the lock without saving, so only the save made on quit can put "wave" in the
  // file.
  state_->settings.lock()->background = "wave";  // changed without a save
  app_->click_tray_item("quit");
  EXPECT_TRUE(state_->quitting.get());
  ASSERT_TRUE(app_->pump_until([&] { return app_->loop_ended(); }));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(quitting_at_exit_, true) << "the exit request finds it set";
  Settings expected = default_settings();
  expected.background = "wave";
  EXPECT_EQ(saved(), settings_file_text(expected));
}

TEST_F(TrayMenu, QuitAfterTheLoopHasEndedEndsTheProcessAtOnce) {
  start();
  // The loop ends with code 3 first, so "quit" cannot go through it and ends the process at once
  // with 0, without saving.
  app_->exit(3);
  ASSERT_TRUE(app_->pump_until([&] { return app_->loop_ended(); }));
  try {
    handle_menu_event(*app_, TrayItems{}, "quit");
    FAIL() << "the handler went on";
  } catch (const ProcessEnded& ended) {
    EXPECT_EQ(ended.code, 0);
  }
  EXPECT_TRUE(state_->quitting.get());
  EXPECT_EQ(saved(), std::nullopt);
}

TEST_F(TrayMenu, ABurstOfClicksLeavesAValidFileAndTheLoopAnswering) {
  start();
  const std::string backgrounds[] = {"background:glow", "background:wave", "background:aurora",
                                     "background:solid"};
  constexpr std::size_t kClicks = 1000;
  const std::size_t tasks_before = app_->tasks_run();
  // Clicks from another thread queue up on the loop, which works through them meanwhile.
  std::jthread clicker([&] {
    for (std::size_t i = 0; i < kClicks; ++i)
      app_->click_tray_item(i % 2 == 0 ? backgrounds[(i / 2) % 4] : "react");
  });
  // Each click adds one loop task, so the loop has handled every click once tasks_run has grown by
  // kClicks.
  ASSERT_TRUE(app_->pump_until([&] { return app_->tasks_run() >= tasks_before + kClicks; }));
  clicker.join();
  app_->pump();

  Settings expected = default_settings();
  expected.background = "solid";   // the last of 500 background choices
  // 500 toggles, an even number, bring "react" back to its default of on.
  expected.react_to_music = true;  // switched 500 times
  EXPECT_EQ(state_->settings.get(), expected);
  // The file must parse back to the final settings and equal their serialised text, so no
  // interleaved write left it broken.
  EXPECT_EQ(parse_settings(saved().value_or("")), expected);
  EXPECT_EQ(saved(), settings_file_text(expected));
  EXPECT_EQ(mark("background:solid"), true);
  EXPECT_EQ(mark("react"), true);

  // One click from another thread queues exactly one task, which the next pump runs and reports.
  std::jthread([&] { app_->click_tray_item("hide:never"); }).join();
  EXPECT_EQ(app_->pump(), 1u);
  EXPECT_EQ(state_->settings.get().hide, "never");
}

}  // namespace
}  // namespace orvelle
