/*
 * Tests of the start-up hook on the simulated shell: where the settings are read from and written
 * to, when a first run shows its dialog and switches on start at login, how the demo mode, faulty
 * folders, a failing tray or a failing desktop change the start, and how the media watcher and the
 * audio worker are started and stopped. The SetupHook fixture points XDG_CONFIG_HOME, HOME and
 * TMPDIR at a temporary root, and start builds a SimApp from the chosen backends, starts it, pumps
 * its events and keeps its AppState. Tests that start twice reset app_ in between so each start
 * builds a fresh app.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/startup.h"
#include "audio/audio_thread.h"
#include "backends/sim/audio_host_sim.h"
#include "backends/sim/shell_sim.h"
#include "backends/sim/win32_sim.h"
#include "config/context.h"
#include "core/app_state.h"
#include "core/settings_file.h"
#include "core/worker_threads.h"
#include "media/commands.h"
#include "support/scoped_env.h"
#include "updates/schedule.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::sim::SimApp;
using platform::sim::SimOptions;
using testing::read_file;
using testing::write_file;

// An executable path outside any target or build folder, so start at login is allowed for it.
constexpr char kInstalledExe[] = "/opt/orvelle/bin/orvelle";

// A start of the program on the simulated shell with its own XDG and temporary folders.
class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // All config, home and temporary folders lie under the test's own root, so no real profile is
    // read or written.
    env_.set("XDG_CONFIG_HOME", (root_.path() / "config").string());
    env_.set("HOME", (root_.path() / "home").string());
    env_.set("TMPDIR", (root_.path() / "tmp").string());
    // Unset so the surrounding environment cannot change what the start does.
    env_.unset("ORVELLE_DEMO_CONTROLS");
    options_.current_exe = kInstalledExe;
  }

  fs::path settings_file() const {
    // The settings file under XDG_CONFIG_HOME, where the hook reads and writes it.
    return root_.path() / "config" / "com.getorvelle.app" / "settings.json";
  }
  fs::path legacy_file() const {
    // The legacy file, in a sibling folder of the settings folder.
    return root_.path() / "config" / "com.tembrolant.wallpaper" / "settings.json";
  }

  void start(Backends backends = {}) {
    auto context = build_context();
    // run_mode_ is set on the context before the build, so a test can choose the demo mode first.
    context.run_mode = run_mode_;
    app_ = SimApp::build(assemble_shell(std::move(backends)), std::move(context), options_).value();
    // A failed start fails the test here, before any state is read.
    ASSERT_TRUE(app_->start({}).has_value());
    app_->pump();
    state_ = app_->state<AppState>().value();
  }

  testing::TempDir root_;
  testing::ScopedEnv env_;
  platform::RunMode run_mode_ = platform::RunMode::Normal;
  SimOptions options_;
  std::shared_ptr<SimApp> app_;
  std::shared_ptr<AppState> state_;
};

TEST(FirstRunTexts, HaveTheirExactLengths) {
  // Fixed lengths guard the exact texts the first-run dialog is built from.
  EXPECT_EQ(std::string(kFirstRunText).size(), 177u);
  EXPECT_EQ(std::string(kFirstRunLoginSentence).size(), 83u);
}

TEST(TargetFolder, OnlyTheExactComponentCounts) {
  struct Case {
    const char* path;
    bool inside;
  };
  // A component counts only if it is exactly target, in any place including the last; another
  // case, a plural or a prefix do not count.
  const Case cases[] = {{"/home/u/project/target/debug/orvelle", true},
                        {"/target/orvelle", true},
                        {"target/release/orvelle", true},
                        {"/home/u/Target/debug/orvelle", false},
                        {"/home/u/targets/orvelle", false},
                        {"/home/u/my-target/orvelle", false},
                        {"/opt/orvelle/bin/orvelle", false},
                        {"/opt/orvelle/target", true}};
  for (const auto& c : cases)
    EXPECT_EQ(inside_target_folder(c.path), c.inside) << c.path;
}

TEST(BuildFolder, OnlyWhatLiesInsideTheFolderCounts) {
  testing::TempDir root;
  const fs::path build = root.path() / "checkout" / "build";
  // A sibling build-asan shares the folder's name as a prefix, and link is a symlink to build, for
  // the cases below.
  fs::create_directories(build / "sub");
  fs::create_directories(root.path() / "checkout" / "build-asan");
  fs::create_directory_symlink(build, root.path() / "link");
  struct Case {
    fs::path path;
    fs::path folder;
    bool inside;
  };
  // Paths count after links and .. are resolved, and a trailing separator names the same folder; a
  // sibling sharing a prefix, the parent and the folder itself do not lie inside it.
  const Case cases[] = {
      {build / "orvelle", build, true},
      {build / "sub" / "orvelle", build, true},
      {build / "orvelle", build / "", true},
      {root.path() / "link" / "orvelle", build, true},
      {build / "orvelle", root.path() / "link", true},
      {build / ".." / "build" / "orvelle", build, true},
      {root.path() / "checkout" / "build-asan" / "orvelle", build, false},
      {root.path() / "checkout" / "orvelle", build, false},
      {build / ".." / "orvelle", build, false},
      {build, build, false},
      {kInstalledExe, build, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inside_folder(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  // The build folder is an absolute path, so it can be compared with any executable path.
  EXPECT_TRUE(build_output_folder().is_absolute());
}

// The first start on a clean profile, with what can stand in the way of start at login.
TEST_F(SetupHook, FirstRunWritesDefaultsAndAsksForLoginOnlyWhereItMay) {
  struct Case {
    const char* name;
    std::optional<fs::path> exe;
    std::optional<std::string> exe_error;
    std::optional<std::string> autostart_error;
    bool login_enabled;
  };
  // Start at login is switched on only for a known path outside any exact target component and
  // outside the build folder, and only when autostart works.
  const Case cases[] = {
      {"installed", kInstalledExe, {}, {}, true},
      {"under target", "/src/orvelle/target/debug/orvelle", {}, {}, false},
      {"under Target", "/src/orvelle/Target/orvelle", {}, {}, true},
      {"under targets", "/src/orvelle/targets/orvelle", {}, {}, true},
      {"in this build's folder", build_output_folder() / "orvelle", {}, {}, false},
      {"under this build's folder", build_output_folder() / "bin" / "orvelle", {}, {}, false},
      {"autostart fails", kInstalledExe, {}, "no autostart folder", false},
      {"no executable path", {}, "readlink failed", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the config folder makes each case a first run.
    fs::remove_all(root_.path() / "config");
    options_.current_exe = c.exe;
    options_.current_exe_error = c.exe_error;
    options_.autostart_error = c.autostart_error;
    start();

    // Every first run writes the default file, whatever happens to start at login.
    EXPECT_EQ(read_file(settings_file()), settings_file_text(default_settings()));
    EXPECT_EQ(app_->autostart_enabled(), c.login_enabled);
    // The tray is built after start at login was switched on.
    EXPECT_EQ(app_->tray_item("login")->checked, c.login_enabled);
    // One dialog only, shown without blocking, as information, with no buttons.
    ASSERT_EQ(app_->dialogs().size(), 1u);
    const auto& shown = app_->dialogs()[0];
    EXPECT_FALSE(shown.blocking);
    EXPECT_EQ(shown.dialog.title, "Orvelle is ready");
    EXPECT_EQ(shown.dialog.kind, platform::MessageKind::Info);
    EXPECT_FALSE(shown.dialog.buttons.has_value());
    // The login sentence is appended only when start at login was switched on.
    EXPECT_EQ(shown.dialog.text,
              std::string(kFirstRunText) + (c.login_enabled ? kFirstRunLoginSentence : ""));
    // Ending the app before the next case lets the next start build a fresh one.
    app_.reset();
  }
}

TEST_F(SetupHook, LoadsStoresSendsAndRewritesTheSettings) {
  // colors 4 lies outside its set and showControls is an unknown key.
  write_file(settings_file(),
             R"({"background":"glow","colors":"4","motion":"wild","showControls":true})");
  // A settings file exists, so this is not a first run and start at login must stay off.
  options_.autostart_enabled = false;
  start();

  Settings expected = default_settings();
  expected.background = "glow";
  expected.motion = "wild";  // colors "4" repaired to "3"
  EXPECT_EQ(state_->settings.get(), expected);
  EXPECT_EQ(state_->settings_path.get(), settings_file());
  // The file is rewritten at once with the repaired settings and without the unknown key.
  EXPECT_EQ(read_file(settings_file()), settings_file_text(expected));
  ASSERT_FALSE(app_->emitted().empty());
  EXPECT_EQ(app_->emitted()[0].name, "settings");
  // In the sent event colors is a number, and showControls is false whatever the file held.
  EXPECT_EQ(app_->emitted()[0].payload,
            R"({"background":"glow","colors":3,"motion":"wild","showControls":false})");
  // The tray is built from the settings stored.
  EXPECT_EQ(app_->tray_item("background:glow")->checked, true);
  EXPECT_EQ(app_->tray_item("motion:wild")->checked, true);
  // Not a first run: no dialog, start at login untouched.
  EXPECT_TRUE(app_->dialogs().empty());
  EXPECT_FALSE(app_->autostart_enabled());
}

TEST_F(SetupHook, InvalidFileIsKeptAsideAndDefaultsAreWrittenAtOnce) {
  // Cut off after the first line, so the read fails.
  const std::string invalid = "{\"enabled\": false, \"hide\": \"never\",\n";
  write_file(settings_file(), invalid);
  ::testing::internal::CaptureStderr();
  start();
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state_->settings.get(), default_settings());
  EXPECT_EQ(state_->settings_path.get(), settings_file());
  // The defaults are written at once at the path the bad file was moved from.
  EXPECT_EQ(read_file(settings_file()), settings_file_text(default_settings()));
  EXPECT_EQ(read_file(settings_file().string() + ".invalid"), invalid);
  EXPECT_NE(output.find(settings_file().string() + ".invalid"), std::string::npos) << output;
  // A bad file is not a first run, so no dialog is shown.
  EXPECT_TRUE(app_->dialogs().empty());
}

TEST_F(SetupHook, InvalidFileThatCannotBeKeptIsNotWrittenOver) {
  // A folder with something inside it holds the .invalid name, so the bad file cannot be moved
  // aside.
  fs::create_directories(settings_file().string() + ".invalid/in the way");
  write_file(settings_file(), "{");
  ::testing::internal::CaptureStderr();
  start();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state_->settings.get(), default_settings());
  // No settings path is stored, so the save below must leave the file as it was.
  EXPECT_EQ(state_->settings_path.get(), std::nullopt);
  EXPECT_EQ(read_file(settings_file()), "{");
  save_settings(*state_);
  EXPECT_EQ(read_file(settings_file()), "{");
  EXPECT_TRUE(app_->dialogs().empty());
}

TEST_F(SetupHook, LegacySettingsAreMigratedAndMakeAnOrdinaryStart) {
  Settings legacy = default_settings();
  legacy.background = "wave";
  legacy.shortcuts.enabled = false;
  // The legacy file holds the full text of these settings.
  write_file(legacy_file(), settings_file_text(legacy));
  start();

  EXPECT_EQ(state_->settings.get(), legacy);
  EXPECT_EQ(read_file(settings_file()), settings_file_text(legacy));
  // The legacy file stays after the copy.
  EXPECT_TRUE(fs::exists(legacy_file()));
  EXPECT_TRUE(app_->dialogs().empty());
  // A migrated start is an ordinary start: no dialog, and start at login is not switched on.
  EXPECT_FALSE(app_->autostart_enabled());
}

TEST_F(SetupHook, LaterStartLeavesLoginAlone) {
  start();
  // The first start on a clean profile switches start at login on.
  ASSERT_TRUE(app_->autostart_enabled());
  app_.reset();

  // The user switched Open at Login off since; a later start must not switch it on again.
  options_.autostart_enabled = false;
  // The settings file written by the first start makes this a later start.
  start();
  EXPECT_TRUE(app_->dialogs().empty());
  EXPECT_FALSE(app_->autostart_enabled());
}

TEST_F(SetupHook, DemoModeKeepsSettingsInTheTemporaryFolderAndIsNeverAFirstRun) {
  run_mode_ = platform::RunMode::Demo;
  start();
  // Demo settings live in a demo folder under TMPDIR, and nothing is created under config.
  EXPECT_EQ(read_file(root_.path() / "tmp" / "orvelle-demo" / "settings.json"),
            settings_file_text(default_settings()));
  EXPECT_FALSE(fs::exists(root_.path() / "config"));
  EXPECT_TRUE(app_->dialogs().empty());
  EXPECT_FALSE(app_->autostart_enabled());
}

TEST_F(SetupHook, DemoModeUsesItsFolderOnlyWhileItIsThisUsersAlone) {
  run_mode_ = platform::RunMode::Demo;
  const fs::path folder = root_.path() / "tmp" / "orvelle-demo";
  start();
  // The folder is made readable, writable and searchable by its owner only.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  app_.reset();

  // Opened to others (or planted by another user): nothing is read or written there.
  fs::remove_all(folder);
  // The folder is made anew with every permission and a file that sets the background.
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  write_file(folder / "settings.json", "{\"background\": \"glow\"}");
  start();
  EXPECT_EQ(state_->settings.get(), default_settings());
  // No path is stored and the planted file is neither read nor written over.
  EXPECT_FALSE(state_->settings_path.get());
  EXPECT_EQ(read_file(folder / "settings.json"), "{\"background\": \"glow\"}");
}

TEST_F(SetupHook, OpensTheDesktopsWindowsOrSaysWhyNot) {
  auto desktop = std::make_shared<platform::sim::SimDesktop>();
  // The desktop that open_windowing gives is stored as the Win32 state.
  start(Backends{.open_windowing = [desktop]() -> Result<std::shared_ptr<platform::Win32>> {
    return desktop;
  }});
  EXPECT_EQ(app_->state<platform::Win32>().value(), desktop);
  app_.reset();

  ::testing::internal::CaptureStderr();
  // A failed open prints one line and stores no Win32 state, while the start itself still
  // succeeds.
  start(Backends{.open_windowing = []() -> Result<std::shared_ptr<platform::Win32>> {
    return fail("cannot open display");
  }});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[wallpaper] couldn't reach the desktop's windows: cannot open display\n");
  EXPECT_FALSE(app_->state<platform::Win32>().has_value());
}

TEST_F(SetupHook, UnresolvableConfigFolderRunsOnDefaultsWithoutFiles) {
  // The config folder cannot be resolved, yet the tray, the hotkeys and the media sender are still
  // set up.
  options_.app_config_dir_error = "no home folder";
  start();
  EXPECT_EQ(state_->settings.get(), default_settings());
  EXPECT_EQ(state_->settings_path.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(root_.path() / "config"));
  EXPECT_TRUE(app_->dialogs().empty());
  EXPECT_FALSE(app_->autostart_enabled());
  EXPECT_TRUE(app_->tray_built());
  EXPECT_FALSE(app_->registered_hotkeys().empty());
  EXPECT_TRUE(state_->media_commands.get().has_value());
  // Later saves find no path and write nothing.
  save_settings(*state_);
  EXPECT_FALSE(fs::exists(root_.path() / "config"));
}

TEST_F(SetupHook, UnwritableFolderKeepsTheSettingsInMemory) {
  // A file where the settings folder should be: nothing can be created below it.
  write_file(root_.path() / "config" / "com.getorvelle.app", "not a folder");
  start();
  EXPECT_EQ(state_->settings.get(), default_settings());
  // The file in the way stays untouched.
  EXPECT_EQ(read_file(root_.path() / "config" / "com.getorvelle.app"), "not a folder");
  // It still counts as a first run, so the next start will ask again.
  EXPECT_EQ(app_->dialogs().size(), 1u);
}

TEST_F(SetupHook, ATrayThatCannotBeBuiltEndsTheStartBeforeTheDialogShortcutsAndWorkers) {
  options_.tray_icon_error = "no tray host";
  // Built here rather than through start, since this start is expected to fail.
  app_ = SimApp::build(assemble_shell(), build_context(), options_).value();
  ::testing::internal::CaptureStderr();
  const auto started = app_->start({});
  // The failure is printed once with the tray error's message, and start returns that same error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to setup app: no tray host\n");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "no tray host");
  // A failed start ends the event loop.
  EXPECT_TRUE(app_->loop_ended());

  // The steps before it ran: a first run's settings file and start at login.
  EXPECT_EQ(read_file(settings_file()), settings_file_text(default_settings()));
  // Start at login was switched on before the tray step failed.
  EXPECT_TRUE(app_->autostart_enabled());
  // None after it did.
  EXPECT_FALSE(app_->tray_built());
  EXPECT_TRUE(app_->dialogs().empty());
  EXPECT_TRUE(app_->registered_hotkeys().empty());
  auto state = app_->state<AppState>().value();
  // No media or audio sender is stored and neither worker runs.
  EXPECT_FALSE(state->media_commands.get().has_value());
  EXPECT_FALSE(state->audio_control.get().has_value());
  auto workers = app_->state<WorkerThreads>().value();
  EXPECT_FALSE(workers->running(updates::kScheduleWorker));
  EXPECT_FALSE(workers->running(kAudioWorker));
}

// A session source that hands every request it is given to the test.
class RequestsToTheTest final : public MediaSource {
 public:
  // Every command given to send_control is passed on through to_test, whatever the track.
  explicit RequestsToTheTest(Sender<MediaCommand> to_test) : to_test_(std::move(to_test)) {}
  // No track and no artwork: this source only serves to catch commands.
  std::optional<Track> current_track() override { return std::nullopt; }
  std::optional<std::vector<std::uint8_t>> artwork_bytes(const Track&) override {
    return std::nullopt;
  }
  void send_control(const std::optional<Track>&, MediaCommand command) override {
    to_test_.send(command);
  }

 private:
  Sender<MediaCommand> to_test_;
};

TEST_F(SetupHook, StartsTheMediaWatcherAndStoresItsSender) {
  // carried_out receives each command the source is asked to carry out.
  auto [to_test, carried_out] = make_channel<MediaCommand>();
  start(Backends{
      .session_source = [to_test] { return std::make_unique<RequestsToTheTest>(to_test); }});
  EXPECT_TRUE(state_->media_commands.get().has_value());

  send_media_command(*state_, MediaCommand::Next);
  // Ten seconds keep a lost command from hanging; the ASSERT fails if no command comes back in
  // time.
  auto got = carried_out.receive_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(std::holds_alternative<MediaCommand>(got));
  EXPECT_EQ(std::get<MediaCommand>(got), MediaCommand::Next);
}

// A session source whose one session plays a track, and takes no commands.
class OneTrackPlaying final : public MediaSource {
 public:
  std::optional<Track> current_track() override {
    // The same playing track on every pass, so the watcher always sees music.
    return Track{.player = "Player", .title = "Song", .playing = true, .key = "song"};
  }
  std::optional<std::vector<std::uint8_t>> artwork_bytes(const Track&) override {
    return std::nullopt;
  }
  void send_control(const std::optional<Track>&, MediaCommand) override {}
};

// The watcher's passes refresh the wallpaper: a track that plays shows it on the desktop.
TEST_F(SetupHook, TheMediaWatcherShowsTheWallpaperForATrackThatPlays) {
  auto desktop = std::make_shared<platform::sim::SimDesktop>();
  desktop->add_shell();
  start(Backends{.session_source = [] { return std::make_unique<OneTrackPlaying>(); },
                 .open_windowing = [desktop]() -> Result<std::shared_ptr<platform::Win32>> {
                   return desktop;
                 }});
  const auto window = app_->get_window(kMainWindow);
  ASSERT_NE(window, nullptr);
  // Events are pumped until the main window shows; the watcher's passes are what show it.
  EXPECT_TRUE(app_->pump_until([&] { return window->is_visible().value_or(false); }));
  // Stops the worker threads so none runs on after the test.
  app_->state<WorkerThreads>().value()->stop_all();
}

bool audio_emitted(const std::vector<platform::sim::EmittedEvent>& events) {
  // True if any emitted event is named audio.
  return std::ranges::any_of(events, [](const auto& event) { return event.name == "audio"; });
}

// Switches the audio reaction through the stored sender, as the audio switch does.
void send_switch(AppState& state, bool value) {
  // audio_control stays locked while its sender is used; it is empty when no audio worker runs.
  auto control = state.audio_control.lock();
  ASSERT_TRUE(control->has_value());
  // send reports whether the worker received the value.
  EXPECT_TRUE((*control)->send(value));
}

TEST_F(SetupHook, StartsTheAnalysisAndStopsItWithItsCapture) {
  platform::sim::SimAudioSystem sound;
  // A default output device gives the capture a stream to open.
  sound.set_default_device(platform::sim::SimOutputDevice{.name = "Speakers"});
  start(Backends{.audio_host = sound.host_factory()});
  send_switch(*state_, true);
  EXPECT_TRUE(app_->pump_until([&] { return audio_emitted(app_->emitted()); }));
  // Exactly one stream is open once the reaction is on.
  EXPECT_EQ(sound.open_streams(), 1u);

  // As start-up does once the event loop has ended: the thread ends, dropping its capture.
  app_->state<WorkerThreads>().value()->stop_all();
  // Stopping the workers closes the one stream and clears the stored sender.
  EXPECT_EQ(sound.open_streams(), 0u);
  EXPECT_FALSE(state_->audio_control.get().has_value());
}

TEST_F(SetupHook, DemoModeStartsTheLevelGeneratorInstead) {
  run_mode_ = platform::RunMode::Demo;
  platform::sim::SimAudioSystem sound;
  start(Backends{.audio_host = sound.host_factory()});
  // The generator sends no audio until switched on.
  EXPECT_FALSE(audio_emitted(app_->emitted()));  // switched off until told otherwise
  send_switch(*state_, true);
  EXPECT_TRUE(app_->pump_until([&] { return audio_emitted(app_->emitted()); }));
  // The generator never asks the audio host for devices.
  EXPECT_EQ(sound.device_queries(), 0u);
  // Stops the worker threads so none runs on after the test.
  app_->state<WorkerThreads>().value()->stop_all();
}

}  // namespace
}  // namespace orvelle
