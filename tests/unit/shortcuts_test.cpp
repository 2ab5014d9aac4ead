/*
 * Tests how configured shortcut texts become global hotkeys on the simulated shell, and how
 * presses of those hotkeys become media commands. The display-token test passes strings straight
 * to shortcut_display_tokens. The fixture writes a settings file under a temporary config home,
 * then builds and starts a SimApp. It then puts its own channel sender into AppState, so sent()
 * can drain the MediaCommand each press produces. The tests check which hotkeys are registered,
 * what stderr reports for unparsable, duplicate or already-taken combinations, and that
 * register_shortcuts follows the enabled flag. SimShortcutsBackend plugs a bare SimApp into the
 * shared GlobalShortcutsContract typed suite.
 */
#include "desktop/shortcuts.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "support/scoped_env.h"
#include "support/shortcuts_contract.h"
#include "util/channel.h"

namespace orvelle {
namespace {

using platform::HotKey;
using platform::ShortcutState;
using platform::sim::SimApp;
namespace mod = platform::modifier;

// All three test combinations share this modifier set and differ only in key code. Their order
// below matches the order registered_hotkeys reports for the default shortcuts.
constexpr auto kCtrlAltWin = mod::control | mod::alt | mod::super;
const HotKey kPlay{kCtrlAltWin, "KeyP"};
const HotKey kNext{kCtrlAltWin, "BracketRight"};
const HotKey kPrevious{kCtrlAltWin, "BracketLeft"};

TEST(ShortcutDisplayTokens, ShowsShortWindowsNames) {
  // Read from the expectations: Control becomes Ctrl, and Super, Meta, Cmd and Command become Win.
  // A leading Key or Digit is cut from any token even when more letters follow, so Keyboard shows
  // as board. Other names, shorter fragments such as Ke, empty tokens and the empty string pass
  // through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"Control+Alt+Super+P", "Ctrl+Alt+Win+P"},
      {"Control+Alt+Super+BracketRight", "Ctrl+Alt+Win+]"},
      {"Control+Alt+Super+BracketLeft", "Ctrl+Alt+Win+["},
      {"control+alt+super+p", "control+alt+super+p"},  // the names are case-sensitive
      {"Ctrl+Meta+KeyP", "Ctrl+Win+P"},
      {"Cmd+Command+Digit5", "Win+Win+5"},
      {"Shift+Key+F5", "Shift++F5"},  // "Key" alone loses all three characters
      {"Keyboard", "board"},
      {"Digits", "s"},
      {"Ke+Di", "Ke+Di"},
      {"A++B", "A++B"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) {
    // Streaming the input makes a failing case name the text it came from.
    EXPECT_EQ(shortcut_display_tokens(text), shown) << text;
  }
}

// The program on the simulated shell with the shortcut texts of `shortcuts` in its settings
// file, and a transport channel whose requests the test reads.
class GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are set before start() calls build_context, so the program's config and temporary
    // paths resolve inside root_. Clearing ORVELLE_DEMO keeps a value from the surrounding
    // environment out of the run.
    env_.set("XDG_CONFIG_HOME", (root_.path() / "config").string());
    env_.set("TMPDIR", (root_.path() / "tmp").string());
    env_.unset("ORVELLE_DEMO");
  }

  void start(const Shortcuts& shortcuts, std::optional<HotKey> taken_elsewhere = std::nullopt) {
    // The order matters: the settings file must exist before build and start, because the
    // registrations the tests check are made during start from the stored settings. The held
    // combination is also taken before start, so the start-up registration runs into it.
    Settings settings = default_settings();
    settings.shortcuts = shortcuts;
    testing::write_file(root_.path() / "config" / "com.getorvelle.app" / "settings.json",
                        settings_file_text(settings));
    app_ = SimApp::build(assemble_shell(), build_context(),
                         {.current_exe = "/opt/orvelle/bin/orvelle"})
               .value();
    if (taken_elsewhere) app_->take_hotkey_elsewhere(*taken_elsewhere);
    ASSERT_TRUE(app_->start({}).has_value());
    state_ = app_->state<AppState>().value();
    // The test's sender replaces the one in AppState only after start, so every media command
    // produced by a later press ends up in receiver_.
    auto [sender, receiver] = make_channel<MediaCommand>();
    state_->media_commands.set(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  // Everything sent on the transport channel so far.
  std::vector<MediaCommand> sent() {
    // pump lets the simulated loop handle queued presses first. The drain loop then stops at the
    // first empty try_receive without waiting, so only commands already produced are returned.
    app_->pump();
    std::vector<MediaCommand> commands;
    while (auto command = receiver_->try_receive())
      commands.push_back(*command);
    return commands;
  }

  void press_and_release(const HotKey& key) {
    // Both edges are sent, so the tests can check that only the Pressed edge yields a command.
    app_->press_hotkey(key, ShortcutState::Pressed);
    app_->press_hotkey(key, ShortcutState::Released);
  }

  testing::TempDir root_;
  testing::ScopedEnv env_;
  std::shared_ptr<SimApp> app_;
  std::shared_ptr<AppState> state_;
  std::optional<Receiver<MediaCommand>> receiver_;
};

TEST_F(GlobalShortcutsTest, DefaultCombinationsSendTheirRequestsOnPressOnly) {
  start(default_shortcuts());
  EXPECT_EQ(app_->registered_hotkeys(), (std::vector<HotKey>{kPlay, kNext, kPrevious}));

  // The presses go next, play, previous, and the commands come back in that order, one each, so
  // releases send nothing. The KeyQ press is not registered and adds nothing.
  press_and_release(kNext);
  press_and_release(kPlay);
  press_and_release(kPrevious);
  app_->press_hotkey(HotKey{kCtrlAltWin, "KeyQ"}, ShortcutState::Pressed);
  EXPECT_EQ(sent(),
            (std::vector{MediaCommand::Next, MediaCommand::PlayPause, MediaCommand::Previous}));
}

TEST_F(GlobalShortcutsTest, ATextTheParserRefusesIsReportedAtStartAndAtEveryPress) {
  Shortcuts shortcuts = default_shortcuts();
  // The parser refuses Hyper, so this text is skipped while next and previous still register.
  shortcuts.play_pause = "Control+Hyper+P";
  ::testing::internal::CaptureStderr();
  start(shortcuts);
  const std::string at_start = ::testing::internal::GetCapturedStderr();
  const std::string ignoring = "[shortcuts] ignoring Control+Hyper+P: ";
  // Position 0 means the ignoring line is the first thing written to stderr. The reason after the
  // colon is not checked.
  EXPECT_EQ(at_start.find(ignoring), 0u) << at_start;
  EXPECT_EQ(app_->registered_hotkeys(), (std::vector<HotKey>{kNext, kPrevious}));

  ::testing::internal::CaptureStderr();
  press_and_release(kNext);
  EXPECT_EQ(sent(), std::vector{MediaCommand::Next});
  const std::string at_press = ::testing::internal::GetCapturedStderr();
  // Pressing a working combination writes exactly the start-up text again, so the refused text is
  // reported on every press, not only once.
  EXPECT_EQ(at_press, at_start);
}

TEST_F(GlobalShortcutsTest, TheSameTextTwiceRegistersOnceAndTheEarlierBindingWins) {
  Shortcuts shortcuts = default_shortcuts();
  // Both fields now hold the same text and so the same HotKey. The second registration fails with
  // the same message as a combination held by another program, and kNext stays bound to Next.
  shortcuts.previous = shortcuts.next;
  ::testing::internal::CaptureStderr();
  start(shortcuts);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.find("[shortcuts] couldn't register Control+Alt+Super+BracketRight (another "
                       "app may be using it): "),
            0u)
      << lines;
  EXPECT_EQ(app_->registered_hotkeys(), (std::vector<HotKey>{kPlay, kNext}));

  press_and_release(kNext);
  EXPECT_EQ(sent(), std::vector{MediaCommand::Next});
}

TEST_F(GlobalShortcutsTest, ACombinationHeldElsewhereLeavesTheOtherTwoWorking) {
  ::testing::internal::CaptureStderr();
  // Only kPlay is taken before start, so only its registration fails and the message names it.
  start(default_shortcuts(), kPlay);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.find("[shortcuts] couldn't register Control+Alt+Super+P (another app may be "
                       "using it): "),
            0u)
      << lines;

  press_and_release(kPrevious);
  EXPECT_EQ(sent(), std::vector{MediaCommand::Previous});
}

TEST_F(GlobalShortcutsTest, SwitchingOffDropsEveryCombinationAndOnRegistersThemAgain) {
  start(default_shortcuts());
  // The guard returned by lock() lives only to the end of this statement, so the settings are
  // unlocked again before register_shortcuts runs.
  state_->settings.lock()->shortcuts.enabled = false;
  // register_shortcuts applies the flag: with it false every combination is dropped, and a press
  // of kNext sends nothing. With it true, all three come back in the start-up order.
  register_shortcuts(*app_);
  EXPECT_TRUE(app_->registered_hotkeys().empty());
  press_and_release(kNext);
  EXPECT_TRUE(sent().empty());

  state_->settings.lock()->shortcuts.enabled = true;
  register_shortcuts(*app_);
  EXPECT_EQ(app_->registered_hotkeys(), (std::vector<HotKey>{kPlay, kNext, kPrevious}));
}

TEST_F(GlobalShortcutsTest, StoredSwitchedOffNothingIsRegisteredAtStart) {
  Shortcuts shortcuts = default_shortcuts();
  shortcuts.enabled = false;
  // The flag is stored in the settings file, so the very first registration at start already sees
  // it switched off.
  start(shortcuts);
  EXPECT_TRUE(app_->registered_hotkeys().empty());
}

// The simulated service: presses come from the test, "another program" is the simulated
// desktop's list of taken combinations.
class SimShortcutsBackend {
 public:
  SimShortcutsBackend() {
    platform::ShellBuilder builder;
    // Each delivery is recorded with its state. The lambda captures this, and app_ is declared
    // after delivered_, so app_ is released before the vector the callback writes to.
    builder.global_shortcuts = [this](platform::App&, const HotKey& key, ShortcutState state) {
      delivered_.push_back({key, state});
    };
    // Built on a default Context with no settings file, unlike the fixture above.
    app_ = SimApp::build(std::move(builder), platform::Context{}).value();
  }
  platform::GlobalShortcuts& service() { return app_->global_shortcuts(); }
  void hold_elsewhere(const HotKey& key) { app_->take_hotkey_elsewhere(key); }
  void press(const HotKey& key) {
    app_->press_hotkey(key, ShortcutState::Pressed);
    app_->press_hotkey(key, ShortcutState::Released);
  }
  std::vector<testing::Delivered> delivered(std::size_t count) {
    // Runs the simulated loop until at least count deliveries have arrived, then returns all of
    // them, which may be more than count.
    app_->pump_until([&] { return delivered_.size() >= count; });
    return delivered_;
  }

 private:
  std::vector<testing::Delivered> delivered_;
  std::shared_ptr<SimApp> app_;
};

}  // namespace

namespace testing {
// Runs the shared GlobalShortcutsContract tests against this backend under the Sim prefix.
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, GlobalShortcutsContract, SimShortcutsBackend);
}  // namespace testing

}  // namespace orvelle
