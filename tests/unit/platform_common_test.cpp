/*
 * Tests the platform layer shared by the backends: how page calls read arguments and send one
 * answer, how `dispatch_invoke` answers on a simulated app, `AnswerSlot` fallbacks, hotkey
 * parsing, the config, temp and executable paths, `Runtime` worker tasks and `run_guarded`.
 * `outcome` turns a value or an error into one text, so expected results of both kinds compare
 * with a single EXPECT_EQ. `Answers` records what an `Invoke` answer callback received, and
 * `Rendezvous` makes two threads wait for each other. Each environment test sets or unsets its
 * variables through a `ScopedEnv` made for each case.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/sim/shell_sim.h"
#include "platform/backend_support.h"
#include "platform/invoke.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "platform/shortcuts.h"
#include "platform/task_guard.h"
#include "support/scoped_env.h"
#include "util/guarded.h"

namespace orvelle::platform {
namespace {

using nlohmann::json;

// A result as one comparable text: the value, or "error: " and the message.
template <class T>
std::string outcome(const Result<T>& result) {
  // The error is checked first, because dereferencing an error result is invalid.
  if (!result) return "error: " + result.error().message;
  // Paths become their string, so path results compare as text like string results.
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return result->string();
  } else {
    return *result;
  }
}

// ---- Page calls ----

// The answer a call received, if any.
struct Answers {
  std::vector<Result<std::string>> received;
  Invoke::Answer sink() {
    // The lambda captures `this`, so the `Answers` must outlive every `Invoke` that holds this
    // sink.
    return [this](Result<std::string> answer) { received.push_back(std::move(answer)); };
  }
};

TEST(InvokeStringArg, GivesTheStringOrTheShellsArgumentError) {
  const std::string missing =
      "invalid args `action` for command `control`: command control missing required key action";
  const std::string wrong = "invalid args `action` for command `control`: invalid type: ";
  struct Case {
    json args;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {{{"action", "next"}}, "next"},
      {{{"action", ""}, {"other", 1}}, ""},
      {json::object(), fail(missing)},
      {{{"Action", "next"}}, fail(missing)},
      {json::array({"next"}), fail(missing)},
      {json(nullptr), fail(missing)},
      {json("next"), fail(missing)},
      {{{"action", 5}}, fail(wrong + "integer `5`, expected a string")},
      {{{"action", -12}}, fail(wrong + "integer `-12`, expected a string")},
      {{{"action", 18446744073709551615ull}},
       fail(wrong + "integer `18446744073709551615`, expected a string")},
      {{{"action", true}}, fail(wrong + "boolean `true`, expected a string")},
      {{{"action", false}}, fail(wrong + "boolean `false`, expected a string")},
      {{{"action", nullptr}}, fail(wrong + "null, expected a string")},
      {{{"action", json::object()}}, fail(wrong + "map, expected a string")},
      {{{"action", json::array({1})}}, fail(wrong + "sequence, expected a string")},
      {{{"action", 1.5}}, fail(wrong + "floating point `1.5`, expected a string")},
      {{{"action", 2.0}}, fail(wrong + "floating point `2.0`, expected a string")},
      {{{"action", -0.25}}, fail(wrong + "floating point `-0.25`, expected a string")},
      {{{"action", 1e21}},
       fail(wrong + "floating point `1000000000000000000000.0`, expected a string")},
  };
  for (const auto& c : cases) {
    // The answer callback is null because reading arguments sends no answer.
    Invoke call("control", c.args, nullptr);
    EXPECT_EQ(outcome(call.string_arg("action")), outcome(c.expected)) << c.args.dump();
  }
}

TEST(InvokeAnswer, OnlyTheFirstAnswerReachesThePage) {
  // Both orders are run, so the test cannot pass just because resolve happens to win.
  for (bool resolve_first : {true, false}) {
    Answers answers;
    Invoke call("snapshot", json::object(), answers.sink());
    EXPECT_FALSE(call.answered());
    if (resolve_first) {
      call.resolve("1");
      call.reject("late");
    } else {
      call.reject("bad");
      call.resolve("2");
    }
    EXPECT_TRUE(call.answered());
    // A third answer after `answered()` is true is dropped as well, so exactly one reaches the
    // sink.
    call.resolve("3");
    ASSERT_EQ(answers.received.size(), 1u);
    EXPECT_EQ(outcome(answers.received[0]), resolve_first ? "1" : "error: bad");
  }
}

TEST(DispatchInvoke, EveryCallIsAnsweredExactlyOnce) {
  auto app =
      sim::SimApp::build({}, Context{.identity = {.identifier = "com.example.dispatch"}}).value();
  struct Case {
    const char* name;
    InvokeHandler handler;
    // A case with neither `resolved` nor `rejected` expects some error that is not "not found".
    std::optional<std::string> resolved;  // else rejected with `rejected`
    std::string rejected;
  };
  const Case cases[] = {
      {"no handler", nullptr, std::nullopt, "Command ping not found"},
      {"declined", [](App&, Invoke&) { return false; }, std::nullopt, "Command ping not found"},
      {"resolved",
       [](App&, Invoke& call) {
         call.resolve("\"pong\"");
         return true;
       },
       "\"pong\"", ""},
      {"rejected by the handler",
       [](App&, Invoke& call) {
         call.reject("busy");
         return true;
       },
       std::nullopt, "busy"},
      {"handled but unanswered", [](App&, Invoke&) { return true; }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    App* seen = nullptr;
    InvokeHandler handler = c.handler;
    if (handler) {
      // Wraps the handler to record which App it was given, checked against the simulated app
      // below.
      handler = [&seen, inner = c.handler](App& app, Invoke& call) {
        seen = &app;
        return inner(app, call);
      };
    }
    dispatch_invoke(*app, handler, Invoke("ping", json::object(), answers.sink()));
    // Every case, including a missing or declining handler and one that answers nothing, must
    // produce exactly one answer.
    ASSERT_EQ(answers.received.size(), 1u);
    if (c.handler) {
      EXPECT_EQ(seen, app.get());
    }
    const auto& answer = answers.received[0];
    if (c.resolved) {
      EXPECT_EQ(outcome(answer), *c.resolved);
    } else if (!c.rejected.empty()) {
      EXPECT_EQ(outcome(answer), "error: " + c.rejected);
    } else {
      // Not a "not found": the command exists, it just gave nothing back.
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message.find("not found"), std::string::npos);
      EXPECT_FALSE(answer.error().message.empty());
    }
  }
}

// ---- Waiting for an answer ----

TEST(AnswerSlot, TheFirstAnswerCountsAndTheLastCopyGoneUnansweredGivesTheFallback) {
  {
    // `make` gives a slot and the future it fills, with -1 as the fallback.
    auto [slot, answer] = AnswerSlot<int>::make(-1);
    // A copy answers from another thread first, so the second `give`, on the original, must be
    // ignored.
    std::jthread([slot = slot] { slot.give(1); }).join();
    slot.give(2);
    EXPECT_EQ(answer.get(), 1);
  }
  std::future<int> answer;
  std::optional<AnswerSlot<int>> last;
  {
    auto made = AnswerSlot<int>::make(-1);
    answer = std::move(made.second);
    last = made.first;  // a copy outlives the slot it was made with
  }
  // While any copy lives, the future stays unanswered.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  last.reset();
  // Dropping the last unanswered copy fills the future with the fallback.
  EXPECT_EQ(answer.get(), -1);
}

// ---- Hot keys ----

TEST(ParseHotkey, AcceptsEverySpellingOfModifiersAndKeys) {
  using namespace modifier;
  struct Case {
    const char* text;
    std::uint32_t modifiers;
    const char* key;
  };
  // Modifiers and keys match in any case. CmdOrCtrl and CommandOrControl mean control, Cmd,
  // Command, Meta and Win mean super, and Option means alt. Bare letters and digits become KeyX
  // and DigitN, names map to key codes, and a repeated modifier counts once.
  const Case cases[] = {
      {"Control+Alt+Super+P", control | alt | super, "KeyP"},
      {"ctrl+ALT+super+p", control | alt | super, "KeyP"},
      {"CmdOrCtrl+Shift+KeyA", control | shift, "KeyA"},
      {"CommandOrControl+7", control, "Digit7"},
      {"Option+F24", alt, "F24"},
      {"Meta+]", super, "BracketRight"},
      {"Win+[", super, "BracketLeft"},
      {"Cmd+Esc", super, "Escape"},
      {"Command+up", super, "ArrowUp"},
      {"Alt+ArrowLeft", alt, "ArrowLeft"},
      {"Shift+digit0", shift, "Digit0"},
      {"Control+Control+Space", control, "Space"},
      {"MediaPlayPause", 0, "MediaPlayPause"},
      {"shift+mediatracknext", shift, "MediaTrackNext"},
      {"Ctrl+MediaTrackPrevious", control, "MediaTrackPrevious"},
      {"F1", 0, "F1"},
      {"Ctrl+backquote", control, "Backquote"},
      {"Alt+PAGEDOWN", alt, "PageDown"},
      {"z", 0, "KeyZ"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hotkey(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    // Parsed hotkeys compare as a modifier bitmask plus a canonical key code.
    EXPECT_EQ(*parsed, (HotKey{c.modifiers, c.key})) << c.text;
  }
}

TEST(ParseHotkey, RejectsWithDisplayTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An empty segment anywhere is an empty key, F keys run from F1 to F24, and spaces are not
  // trimmed. An unknown word is reported even after two keys, as in "P+Q+Hyper". Two keys, no key,
  // or a modifier after the key give "expected one key".
  const Case cases[] = {
      {"", R"(invalid hotkey "": empty key)"},
      {"Ctrl+", R"(invalid hotkey "Ctrl+": empty key)"},
      {"+P", R"(invalid hotkey "+P": empty key)"},
      {"Ctrl++P", R"(invalid hotkey "Ctrl++P": empty key)"},
      {"Ctrl+F25", R"(invalid hotkey "Ctrl+F25": unknown key "F25")"},
      {"Ctrl+F0", R"(invalid hotkey "Ctrl+F0": unknown key "F0")"},
      {"Ctrl+ P", R"(invalid hotkey "Ctrl+ P": unknown key " P")"},
      {"Hyper+P", R"(invalid hotkey "Hyper+P": unknown key "Hyper")"},
      {"Ctrl+KeyAB", R"(invalid hotkey "Ctrl+KeyAB": unknown key "KeyAB")"},
      {"Digit10", R"(invalid hotkey "Digit10": unknown key "Digit10")"},
      {"P+Q+Hyper", R"(invalid hotkey "P+Q+Hyper": unknown key "Hyper")"},
      {"Ctrl+Alt", R"(invalid hotkey "Ctrl+Alt": expected one key after the modifiers)"},
      {"Shift", R"(invalid hotkey "Shift": expected one key after the modifiers)"},
      {"P+Q", R"(invalid hotkey "P+Q": expected one key after the modifiers)"},
      {"P+Ctrl", R"(invalid hotkey "P+Ctrl": expected one key after the modifiers)"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hotkey(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// The order of the modifiers and the spelling of each do not change the result.
TEST(ParseHotkey, SpellingsOfOneCombinationAreEqual) {
  const auto reference = parse_hotkey("Control+Alt+Super+KeyP").value();
  for (const char* same : {"Ctrl+Alt+Super+P", "super+alt+ctrl+p", "Alt+Meta+CmdOrCtrl+KeyP",
                           "Option+Win+CommandOrControl+P"}) {
    EXPECT_EQ(parse_hotkey(same).value(), reference) << same;
  }
  for (const char* other : {"Ctrl+Alt+P", "Ctrl+Alt+Super+O", "Shift+Ctrl+Alt+Super+P"}) {
    EXPECT_NE(parse_hotkey(other).value(), reference) << other;
  }
}

// ---- Paths ----

// The account's home from the user database, as the last resort is expected to find it.
Result<std::filesystem::path> account_config() {
  // Reads the user database entry for the real user id, independent of HOME.
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') {
    return fail("no home folder");
  }
  return std::filesystem::path(entry->pw_dir) / ".config";
}

// XDG_CONFIG_HOME is used only when it is absolute. Otherwise an absolute HOME plus ".config" is
// used, and failing both, the account's home from the user database.
TEST(UserConfigDir, FollowsXdgThenHomeThenTheAccount) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    Result<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf"},
      {"/x/conf", std::nullopt, "/x/conf"},
      {"relative/conf", "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {std::nullopt, "/home/u", "/home/u/.config"},
      {std::nullopt, "relative/home", account_config()},
      {std::nullopt, "", account_config()},
      {"", std::nullopt, account_config()},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    c.xdg ? env.set("XDG_CONFIG_HOME", *c.xdg) : env.unset("XDG_CONFIG_HOME");
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    const std::string trace =
        "XDG_CONFIG_HOME=" + c.xdg.value_or("(unset)") + " HOME=" + c.home.value_or("(unset)");
    EXPECT_EQ(outcome(user_config_dir()), outcome(c.expected)) << trace;
  }
}

// TMPDIR is taken as it is, even when relative; only unset or empty gives /tmp.
TEST(SystemTempDir, UsesTmpdirUnlessUnsetOrEmpty) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"/var/tmp/x", "/var/tmp/x"}, {"relative", "relative"}, {"", "/tmp"}, {std::nullopt, "/tmp"}};
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    c.tmpdir ? env.set("TMPDIR", *c.tmpdir) : env.unset("TMPDIR");
    EXPECT_EQ(system_temp_dir(), c.expected) << c.tmpdir.value_or("(unset)");
  }
}

TEST(RunningExecutable, IsThisTestProgram) {
  auto exe = running_executable();
  ASSERT_TRUE(exe.has_value()) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_common_test");
}

// ---- Runtime ----

// Two parties that each wait for the other; true when the other arrived in time.
class Rendezvous {
 public:
  // Meant for exactly two arrivals. It returns false if the other party has not come within 20
  // seconds.
  bool arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    // The predicate covers spurious wakeups and a partner that arrived before this call.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ == 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

// Each task waits for the other, so both are met only if the runtime runs them at the same time.
// Leaving the block destroys the runtime, and the checks rely on that waiting for both tasks.
TEST(Runtime, RunsTasksSideBySideAndWaitsForThemWhenDestroyed) {
  Rendezvous meeting;
  std::optional<bool> first_met;
  std::optional<bool> second_met;
  {
    Runtime runtime;
    runtime.spawn([&] { first_met = meeting.arrive(); });
    runtime.spawn([&] { second_met = meeting.arrive(); });
  }
  EXPECT_EQ(first_met, true);
  EXPECT_EQ(second_met, true);
}

// One task throws a standard exception and one throws an int. Each must be reported once, and the
// third task must still run.
TEST(Runtime, AFailingTaskIsReportedOnceAndTheOthersGoOn) {
  bool later_ran = false;
  ::testing::internal::CaptureStderr();
  {
    Runtime runtime;
    runtime.spawn([] { throw std::runtime_error("boom"); });
    runtime.spawn([] { throw 42; });
    runtime.spawn([&] { later_ran = true; });
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(later_ran);
  // One stderr line per failing task: two in all.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
  EXPECT_NE(errors.find("boom"), std::string::npos) << errors;
}

TEST(Runtime, ATaskMayReleaseTheLastOwnerOfItsRuntime) {
  struct Gone {
    std::mutex mutex;
    std::condition_variable changed;
    bool owner_gone = false;
  };
  auto gone = std::make_shared<Gone>();
  // Tells, when destroyed, that the runtime declared after it in its owner is gone.
  struct Notice {
    std::shared_ptr<Gone> gone;
    ~Notice() {
      std::lock_guard lock(gone->mutex);
      gone->owner_gone = true;
      gone->changed.notify_all();
    }
  };
  // Members are destroyed in reverse order: `runtime` first, then `notice`. So `owner_gone` turns
  // true only after the runtime's destructor has returned.
  struct Owner {
    explicit Owner(std::shared_ptr<Gone> gone) : notice{std::move(gone)} {}
    Notice notice;
    Runtime runtime;
  };
  auto owner = std::make_shared<Owner>(gone);
  Rendezvous released;
  // The task keeps a copy of the owner, which becomes the last one once `owner` is reset below.
  owner->runtime.spawn([keep = owner, &released]() mutable {
    // The main thread arrives only after resetting `owner`, so `keep` is the last reference when
    // the task goes on.
    released.arrive();
    keep.reset();  // the last reference: the runtime is destroyed on its own worker
  });
  owner.reset();
  released.arrive();
  std::unique_lock lock(gone->mutex);
  // Passes only if the runtime, destroyed on its own worker, finishes within 20 seconds instead of
  // hanging.
  EXPECT_TRUE(
      gone->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gone->owner_gone; }));
}

}  // namespace
}  // namespace orvelle::platform

namespace orvelle::platform {
namespace {

// A failure is reported on stderr with a prefix naming its thread. A poisoned lock on a worker is
// only reported, but on the main thread it ends the process.
TEST(TaskGuard, FailuresAreReportedAndAPoisonedLockEndsOnlyTheMainThread) {
  ::testing::internal::CaptureStderr();
  run_guarded([] { throw std::runtime_error("disk full"); }, TaskThread::Main);
  run_guarded([] { throw LockPoisoned(); }, TaskThread::Worker);
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("orvelle: a main-thread task failed: disk full"), std::string::npos);
  EXPECT_NE(reported.find("orvelle: a background task failed: a lock was poisoned"),
            std::string::npos);
  // The death test runs in a child process and looks for "poisoned" in its stderr.
  EXPECT_DEATH(run_guarded([] { throw LockPoisoned(); }, TaskThread::Main), "poisoned");
}

}  // namespace
}  // namespace orvelle::platform
