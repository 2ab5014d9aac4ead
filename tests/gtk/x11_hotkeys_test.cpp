// The X11 global-shortcut service against a real X server: key presses from xdotool, and a
// second X client as the other program that holds a combination.
#include "backends/linux/x11/shortcuts_x11.h"

#include <glib.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/shortcuts_contract.h"

namespace orvelle::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::Delivered;

// How long a wait may take before the test gives up; every wait ends as soon as it can.
constexpr auto kPatience = 30s;

void run(const std::vector<std::string>& argv) {
  const auto result = testing::run_command(argv);
  ASSERT_EQ(result.exit_code, 0) << argv[0] << " failed: " << result.output;
}

// xdotool's name for a combination: "ctrl+alt+super+bracketright".
std::string xdotool_keys(const HotKey& key) {
  std::string keys;
  if (key.modifiers & modifier::control) keys += "ctrl+";
  if (key.modifiers & modifier::alt) keys += "alt+";
  if (key.modifiers & modifier::shift) keys += "shift+";
  if (key.modifiers & modifier::super) keys += "super+";
  if (key.key.starts_with("Key")) return keys + char(key.key[3] - 'A' + 'a');
  if (key.key == "BracketRight") return keys + "bracketright";
  if (key.key == "BracketLeft") return keys + "bracketleft";
  return keys + key.key;
}

// The test's thread runs the main context here, so registrations are carried out at once.
const GlobalShortcuts::MainThreadCall kOnThisThread = [](std::function<Result<>()> job) {
  return job();
};

class X11ShortcutsBackend {
 public:
  X11ShortcutsBackend()
      : service_(X11GlobalShortcuts::open(
                     [this](const HotKey& key, ShortcutState state) {
                       delivered_.push_back({key, state});
                     },
                     kOnThisThread)
                     .value()),
        elsewhere_(
            X11GlobalShortcuts::open([](const HotKey&, ShortcutState) {}, kOnThisThread).value()) {}

  GlobalShortcuts& service() { return *service_; }
  void hold_elsewhere(const HotKey& key) {
    ASSERT_TRUE(elsewhere_->register_hotkey(key).has_value());
  }
  void press(const HotKey& key) { run({"xdotool", "key", "--clearmodifiers", xdotool_keys(key)}); }
  // Runs a command that changes the keyboard mapping, and returns once this service has heard of
  // the change and taken its combinations again.
  void change_keyboard(std::vector<std::string> command) {
    run(std::move(command));
    // The server sent its notices to every client while it carried the change out; a round
    // trip of another client made after that is answered only once they have gone out.
    xcb_connection_t* probe = xcb_connect(nullptr, nullptr);
    std::free(xcb_get_input_focus_reply(probe, xcb_get_input_focus(probe), nullptr));
    xcb_disconnect(probe);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  std::vector<Delivered> delivered(std::size_t count) {
    bool out_of_patience = false;
    const guint timer = g_timeout_add_seconds(
        std::chrono::seconds(kPatience).count(),
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &out_of_patience);
    while (delivered_.size() < count && !out_of_patience)
      g_main_context_iteration(nullptr, TRUE);
    if (!out_of_patience) g_source_remove(timer);
    return delivered_;
  }

 private:
  std::vector<Delivered> delivered_;
  std::unique_ptr<X11GlobalShortcuts> service_;
  std::unique_ptr<X11GlobalShortcuts> elsewhere_;  // another X client
};

}  // namespace
}  // namespace orvelle::platform::x11

namespace orvelle::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(X11, GlobalShortcutsContract, platform::x11::X11ShortcutsBackend);
}  // namespace orvelle::testing

namespace orvelle::platform::x11 {
namespace {

TEST(X11GlobalShortcuts, ACombinationIsCaughtWithNumLockOn) {
  X11ShortcutsBackend backend;
  const HotKey next{modifier::control | modifier::alt | modifier::super, "BracketRight"};
  ASSERT_TRUE(backend.service().register_hotkey(next).has_value());
  run({"xdotool", "key", "Num_Lock"});
  backend.press(next);
  run({"xdotool", "key", "Num_Lock"});
  EXPECT_EQ(backend.delivered(2), (std::vector<Delivered>{{next, ShortcutState::Pressed},
                                                          {next, ShortcutState::Released}}));
}

TEST(X11GlobalShortcuts, ACombinationFollowsTheKeyboardLayoutAndModifierMapping) {
  const HotKey next{modifier::control | modifier::alt | modifier::super, "BracketRight"};
  const struct Case {
    const char* name;
    std::vector<std::string> change;
    // A press that the old grab would have caught, and the new one must not.
    std::optional<std::string> old_key;
  } cases[] = {
      // "]" moves to another key; the key it was on now types "=".
      {"dvorak layout", {"setxkbmap", "us", "-variant", "dvorak"}, "ctrl+alt+super+equal"},
      // Super moves from Mod4 to Mod3.
      {"Super on another modifier",
       {"xmodmap", "-e", "clear mod4", "-e", "add mod3 = Super_L Super_R"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X11ShortcutsBackend backend;
    ASSERT_TRUE(backend.service().register_hotkey(next).has_value());
    backend.change_keyboard(c.change);
    // The combination as the keyboard now types it, twice, with the old key's press between:
    // two holds, and nothing for the old key.
    backend.press(next);
    if (c.old_key) run({"xdotool", "key", "--clearmodifiers", *c.old_key});
    backend.press(next);
    EXPECT_EQ(backend.delivered(4), (std::vector<Delivered>{{next, ShortcutState::Pressed},
                                                            {next, ShortcutState::Released},
                                                            {next, ShortcutState::Pressed},
                                                            {next, ShortcutState::Released}}));
    backend.change_keyboard({"setxkbmap", "us"});
  }
}

// Another X client that tries, over and over, to take the combination Control+Alt+Super+] (on
// the default keyboard's modifiers) for itself; it succeeds only while nobody holds it.
class Intruder {
 public:
  Intruder() {
    xcb_ = xcb_connect(nullptr, nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(xcb_)).data->root;
    const xcb_setup_t* setup = xcb_get_setup(xcb_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* mapping = xcb_get_keyboard_mapping_reply(
        xcb_, xcb_get_keyboard_mapping(xcb_, setup->min_keycode, count), nullptr);
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
    for (int code = 0; code < count && keycode_ == 0; ++code) {
      if (symbols[code * mapping->keysyms_per_keycode] == 0x5d) {  // bracketright
        keycode_ = static_cast<xcb_keycode_t>(setup->min_keycode + code);
      }
    }
    std::free(mapping);
    EXPECT_NE(keycode_, 0) << "no ] key";
    trying_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto* refused =
            xcb_request_check(xcb_, xcb_grab_key_checked(xcb_, 1, root_, kModifiers, keycode_,
                                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        if (refused == nullptr) {
          ++taken_;
          xcb_ungrab_key(xcb_, keycode_, root_, kModifiers);
        }
        std::free(refused);
      }
    });
  }
  ~Intruder() {
    trying_ = {};
    xcb_disconnect(xcb_);
  }
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;

  // How often it got the combination so far.
  int taken() const { return taken_; }

 private:
  static constexpr std::uint16_t kModifiers =
      XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
  xcb_connection_t* xcb_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_keycode_t keycode_ = 0;
  std::atomic<int> taken_ = 0;
  std::jthread trying_;
};

// A keyboard notice that leaves the combination where it was (the same layout loaded again, or
// another keyboard used, whose first press brings the notice with it) never lets go of it: a
// press meanwhile would go to the focused window, and another program could take it.
TEST(X11GlobalShortcuts, AKeyboardChangeThatKeepsTheCombinationNeverLetsGoOfIt) {
  const HotKey next{modifier::control | modifier::alt | modifier::super, "BracketRight"};
  X11ShortcutsBackend backend;
  ASSERT_TRUE(backend.service().register_hotkey(next).has_value());
  {
    Intruder intruder;
    for (int i = 0; i < 20; ++i)
      backend.change_keyboard({"setxkbmap", "us"});
    EXPECT_EQ(intruder.taken(), 0);
  }
  backend.press(next);
  EXPECT_EQ(backend.delivered(2), (std::vector<Delivered>{{next, ShortcutState::Pressed},
                                                          {next, ShortcutState::Released}}));
}

TEST(KeyRepeatFilter, OneHoldIsOnePressAndOneRelease) {
  const HotKey a{modifier::control, "KeyA"};
  const HotKey b{modifier::control, "KeyB"};
  KeyRepeatFilter filter;
  EXPECT_FALSE(filter.release(a));  // never pressed
  EXPECT_TRUE(filter.press(a));
  EXPECT_FALSE(filter.press(a));  // auto-repeat
  EXPECT_TRUE(filter.press(b));   // another combination is its own hold
  EXPECT_TRUE(filter.release(a));
  EXPECT_FALSE(filter.release(a));
  EXPECT_TRUE(filter.press(a));
}

TEST(KeysymFor, NamesEveryKeyTheParserAccepts) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"KeyA", 0x61},          {"KeyZ", 0x7a},
      {"Digit0", 0x30},        {"Digit9", 0x39},
      {"F1", 0xffbe},          {"F24", 0xffd5},
      {"BracketLeft", 0x5b},   {"BracketRight", 0x5d},
      {"Enter", 0xff0d},       {"MediaTrackNext", 0x1008ff17},
      {"F25", std::nullopt},   {"F0", std::nullopt},
      {"Keya", std::nullopt},  {"KeyAB", std::nullopt},
      {"Hyper", std::nullopt},
  };
  for (const auto& [name, keysym] : cases) {
    EXPECT_EQ(keysym_for(name), keysym) << name;
  }
}

}  // namespace
}  // namespace orvelle::platform::x11
