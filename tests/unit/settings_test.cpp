/*
 * Unit tests for the settings file: its exact written text, a strict reader that gives Settings or
 * the line and column of the first error, loading from disk with a fall back to the defaults,
 * moving an unusable file aside at start, repairing and choosing option values, migrating a legacy
 * file, and saving through a temporary file and a rename. Disk tests run in a fresh folder from
 * the TempDir fixture. The load cases all set hide to never, so a wrongly rejected document shows
 * up as the defaults and a wrongly accepted one as kHideNever. Loads that face a FIFO run under
 * within_deadline so that a blocking open fails the test instead of hanging it.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "core/app_state.h"
#include "core/settings_file.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;

// The exact text settings_file_text gives for the defaults: two-space indents, a space after each
// colon, colors as a quoted text, shortcuts as a nested record, and no newline after the last
// brace.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"enabled\": true,\n"
    "  \"clickable\": false,\n"
    "  \"reactToMusic\": true,\n"
    "  \"background\": \"aurora\",\n"
    "  \"colors\": \"3\",\n"
    "  \"motion\": \"normal\",\n"
    "  \"hide\": \"1m\",\n"
    "  \"shortcuts\": {\n"
    "    \"enabled\": true,\n"
    "    \"playPause\": \"Control+Alt+Super+P\",\n"
    "    \"next\": \"Control+Alt+Super+BracketRight\",\n"
    "    \"previous\": \"Control+Alt+Super+BracketLeft\"\n"
    "  }\n"
    "}";

// Starts from default_settings and applies change, so a case states only the fields where it
// differs from the defaults.
Settings defaults_with(const std::function<void(Settings&)>& change) {
  Settings settings = default_settings();
  change(settings);
  return settings;
}

// Truncates so that a shorter text never leaves old bytes behind; binary mode writes every byte as
// given, NUL and CR included.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file byte for byte; a path that cannot be opened gives an empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted names of the entries directly inside folder, used to check that no temporary or stray
// file is left beside the settings.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// Gives each test a new folder under the system temporary folder and removes it with everything in
// it afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps the folders of separate runs apart.
    dir_ = fs::temp_directory_path() /
           ("orvelle-settings-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored so that a folder that cannot be fully removed does not fail a test that
    // has already passed.
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

TEST(SettingsFileText, DefaultsGiveTheFifteenLineFile) {
  const std::string text = settings_file_text(default_settings());
  EXPECT_EQ(text, kDefaultFile);
  // 325 bytes holding 14 newlines: fifteen lines, the last brace without a newline after it.
  EXPECT_EQ(text.size(), 325u);
  EXPECT_EQ(std::ranges::count(text, '\n'), 14);
}

TEST(SettingsFileText, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  Settings settings = default_settings();
  // The value mixes a quote, a backslash, a slash, a newline, a tab, the control byte 0x01, the
  // byte 0x7f and several bytes above it.
  settings.shortcuts.next = "a\"b\\c/\n\t\x01\x7f\xc3\xa9\xe6\xbc\xa2";
  const std::string text = settings_file_text(settings);
  EXPECT_NE(text.find("\"next\": \"a\\\"b\\\\c/\\n\\t\\u0001\x7f\xc3\xa9\xe6\xbc\xa2\","),
            std::string::npos)
      << text;
}

// One load case: the bytes written as the file and the Settings that load_settings must give for
// them.
struct LoadCase {
  const char* name;
  std::string bytes;
  Settings expected;
};

// Defaults with hide set to never: the result of every accepted document that sets nothing else.
const Settings kHideNever = defaults_with([](Settings& s) { s.hide = "never"; });

// Every accepted document sets hide to "never", so a reader that wrongly rejects it shows up.
std::vector<LoadCase> load_cases() {
  using namespace std::string_literals;
  // A case that expects the defaults is a document the reader must reject whole, even though hide
  // was already read before the fault; the others must be accepted field by field.
  const Settings defaults = default_settings();
  return {
      {"empty file", "", defaults},
      {"whitespace only", " \t\r\n", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"hide\":\"never\"}", defaults},
      {"other whitespace before the value", "\f{\"hide\":\"never\"}", defaults},
      {"text after the closing brace", "{\"hide\":\"never\"} x", defaults},
      {"second document after the first", "{\"hide\":\"never\"}{}", defaults},
      {"whitespace after the closing brace", "{\"hide\":\"never\"} \r\n\t\n", kHideNever},
      {"trailing comma", "{\"hide\":\"never\",}", defaults},
      {"truncated", "{\"hide\":\"never\"", defaults},
      {"truncated inside a text", "{\"hide\":\"nev", defaults},
      {"not UTF-8 in a known text", "{\"hide\":\"never\",\"motion\":\"\xff\"}", defaults},
      {"not UTF-8 under an unknown key", "{\"hide\":\"never\",\"x\":\"\xc3\x28\"}", defaults},
      {"colors as a number", "{\"hide\":\"never\",\"colors\":2}", defaults},
      {"enabled as a text", "{\"hide\":\"never\",\"enabled\":\"false\"}", defaults},
      {"text as null", "{\"hide\":\"never\",\"background\":null}", defaults},
      {"text as an object", "{\"hide\":\"never\",\"background\":{}}", defaults},
      {"shortcuts as null", "{\"hide\":\"never\",\"shortcuts\":null}", defaults},
      {"shortcut text as a boolean", "{\"hide\":\"never\",\"shortcuts\":{\"next\":true}}",
       defaults},
      {"top-level text", "\"never\"", defaults},
      {"top-level null", "null", defaults},
      {"enabled twice", "{\"enabled\":false,\"hide\":\"never\",\"enabled\":false}", defaults},
      {"next twice in shortcuts",
       "{\"hide\":\"never\",\"shortcuts\":{\"next\":\"a\",\"next\":\"a\"}}", defaults},
      {"unknown key twice", "{\"x\":1,\"hide\":\"never\",\"x\":1}", defaults},
      {"same key in both records",
       "{\"enabled\":false,\"shortcuts\":{\"enabled\":false},\"hide\":\"never\"}",
       defaults_with([](Settings& s) {
         // Repeats are checked within each record, so enabled at the top and enabled inside
         // shortcuts are two different keys and no duplicate.
         s.enabled = false;
         s.shortcuts.enabled = false;
         s.hide = "never";
       })},
      {"no shortcuts key", "{\"hide\":\"never\"}", kHideNever},
      {"empty shortcuts object", "{\"hide\":\"never\",\"shortcuts\":{}}", kHideNever},
      {"shortcuts with only enabled false",
       "{\"hide\":\"never\",\"shortcuts\":{\"enabled\":false}}", defaults_with([](Settings& s) {
         // An object under shortcuts that sets only enabled leaves the three shortcut texts at
         // their defaults.
         s.hide = "never";
         s.shortcuts.enabled = false;
       })},
      {"unknown key with a nested value",
       "{\"showControls\":{\"a\":[1,-2.5e3,{\"b\":null}],\"c\":\"\"},\"hide\":\"never\"}",
       kHideNever},
      {"known keys inside an unknown value are not read",
       "{\"x\":{\"hide\":\"10m\",\"enabled\":1,\"enabled\":2},\"hide\":\"never\"}", kHideNever},
      {"malformed unknown value", "{\"x\":[1,],\"hide\":\"never\"}", defaults},
      {"keys are case-sensitive", "{\"Enabled\":false,\"hide\":\"never\"}", kHideNever},
      {"escaped key names the field", "{\"h\\u0069de\":\"never\"}", kHideNever},
      {"values outside their sets are kept for repair",
       "{\"background\":\"Glow\",\"colors\":\"22\",\"hide\":\"never\"}",
       defaults_with([](Settings& s) {
         // load_settings keeps values that lie outside their allowed sets; replacing them is left
         // to repair_settings.
         s.background = "Glow";
         s.colors = "22";
         s.hide = "never";
       })},
      {"texts are decoded",
       "{\"hide\":\"never\",\"shortcuts\":{\"next\":\"\\\"\\u00e9\\n\xe6\xbc\xa2\\u0000\"}}",
       defaults_with([](Settings& s) {
         s.hide = "never";
         // The escapes decode to their bytes, including a NUL kept inside the text, which is why
         // the s literal is needed to keep its length.
         s.shortcuts.next = "\"\xc3\xa9\n\xe6\xbc\xa2\0"s;
       })},
      {"every field set",
       "{\"enabled\":false,\"clickable\":true,\"reactToMusic\":false,\"background\":\"wave\","
       "\"colors\":\"1\",\"motion\":\"wild\",\"hide\":\"10m\",\"shortcuts\":{\"enabled\":false,"
       "\"playPause\":\"A\",\"next\":\"B\",\"previous\":\"C\"}}",
       Settings{false, true, false, "wave", "1", "wild", "10m", {false, "A", "B", "C"}}},
      {"array form with every element",
       "[false,true,false,\"wave\",\"1\",\"wild\",\"never\",[false,\"A\",\"B\",\"C\"]]",
       Settings{false, true, false, "wave", "1", "wild", "never", {false, "A", "B", "C"}}},
      {"array form missing trailing elements",
       "[false,false,true,\"aurora\",\"3\",\"normal\",\"never\"]", defaults_with([](Settings& s) {
         // Array elements map by position in the order of the every-field-set case; with only
         // seven given, the shortcuts keep their defaults.
         s.enabled = false;
         s.hide = "never";
       })},
      {"array form of shortcuts inside an object", "{\"hide\":\"never\",\"shortcuts\":[false]}",
       defaults_with([](Settings& s) {
         // A shortcuts array may stand under an object key; a one-element array sets only
         // shortcuts.enabled.
         s.hide = "never";
         s.shortcuts.enabled = false;
       })},
      {"array form with a ninth element",
       "[true,false,true,\"aurora\",\"3\",\"normal\",\"never\",{},0]", defaults},
      {"shortcuts array with a fifth element",
       "{\"hide\":\"never\",\"shortcuts\":[true,\"A\",\"B\",\"C\",\"D\"]}", defaults},
      {"array element of the wrong type", "[true,false,true,3]", defaults},
  };
}

// Lines and columns count from 1, columns in characters; the place is where the first wrong
// token begins, or where a syntax error was found.
TEST(ReadSettings, PlacesTheFirstErrorByLineAndColumn) {
  // One text that must be rejected, with the line and column the reader must report for it.
  struct Case {
    const char* name;
    std::string_view text;
    TextPosition where;
  };
  const Case cases[] = {
      {"empty file", "", {1, 1}},
      {"byte-order mark", "\xEF\xBB\xBF{}", {1, 1}},
      {"colors as a number", "{\n  \"enabled\": true,\n  \"colors\": 2\n}", {3, 13}},
      {"after CR LF line ends", "{\r\n  \"colors\": 2\r\n}", {2, 13}},
      {"after an unknown key's number", "{\"a\": 1, \"colors\": 2}", {1, 20}},
      {"characters, not bytes", "{\"motion\": \"calm\xc3\xa9\", \"colors\": null}", {1, 31}},
      {"key repeated", "{\n  \"enabled\": true,\n  \"enabled\": false\n}", {3, 3}},
      {"inside shortcuts", "{\n  \"shortcuts\": {\n    \"next\": 1\n  }\n}", {3, 13}},
      {"shortcuts as null", "{\"shortcuts\" : null}", {1, 16}},
      {"array element of the wrong type", "[true, false, true, 3]", {1, 21}},
      {"top-level text", "  \"never\"", {1, 3}},
      {"trailing comma", "{\n  \"hide\": \"1m\",\n}", {3, 1}},
      {"missing colon", "{\n  \"hide\" \"1m\"\n}", {2, 13}},
      {"cut off", "{\n  \"hide\": \"1m\"\n", {3, 1}},
      {"text after the end", "{}\n}", {2, 1}},
      {"not UTF-8 in a text", "{\"motion\":\"\xff\"}", {1, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_settings(c.text);
    // ASSERT ends the whole test at the first text that wrongly reads, since std::get below would
    // throw on a Settings result.
    ASSERT_TRUE(std::holds_alternative<TextPosition>(read));
    const auto where = std::get<TextPosition>(read);
    EXPECT_EQ(where.line, c.where.line);
    EXPECT_EQ(where.column, c.where.column);
  }
  // The default file must read as Settings, so the reader is not passing these cases by rejecting
  // everything.
  EXPECT_TRUE(std::holds_alternative<Settings>(read_settings(kDefaultFile)));
}

// What `load` gives, run on a thread of its own; none when it has not returned within a deadline
// no machine needs, after which a writer opened on the FIFO at `fifo` lets a load that waits on
// it go, so that a test of the fault fails rather than hangs.
template <class Load>
auto within_deadline(Load load, const fs::path& fifo) -> std::optional<decltype(load())> {
  // packaged_task carries load's result, or the exception it throws, to the future.
  std::packaged_task<decltype(load())()> task(std::move(load));
  auto result = task.get_future();
  // A jthread joins when destroyed, so this function returns only after the loader has ended;
  // after a timeout that needs the writer opened below.
  std::jthread loader(std::move(task));
  // Thirty seconds is a guard against a hang, far beyond the time any load takes.
  if (result.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return result.get();
  // A non-blocking open for writing succeeds only while a reader has the FIFO open or waits in
  // open; it lets that reader's open return, and closing it at once gives that reader end of file.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // A failed open means no reader was waiting, and there is nothing to release.
  if (writer >= 0) ::close(writer);
  return std::nullopt;
}

// Gives the TempDir folder its own fixture name for the load tests.
class LoadSettings : public TempDir {};

TEST_F(LoadSettings, ReadsValidFilesAndFallsBackToDefaultsOtherwise) {
  const fs::path path = dir_ / "settings.json";
  for (const LoadCase& test : load_cases()) {
    SCOPED_TRACE(test.name);
    // Every case rewrites the same path, so no case sees bytes left by the one before.
    write_file(path, test.bytes);
    EXPECT_EQ(load_settings(path), test.expected);
  }
}

TEST_F(LoadSettings, MissingFileFolderOrFifoGivesDefaults) {
  EXPECT_EQ(load_settings(dir_ / "missing.json"), default_settings());
  // A folder standing at the path is a failed read and gives the defaults.
  fs::create_directory(dir_ / "settings.json");
  EXPECT_EQ(load_settings(dir_ / "settings.json"), default_settings());
  const fs::path fifo = dir_ / "fifo.json";
  // mkfifo must succeed, or the FIFO part would test nothing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A load that opened the FIFO to read would block until a writer came; the deadline frees it and
  // the ASSERT below then fails.
  const auto loaded = within_deadline([&] { return load_settings(fifo); }, fifo);
  ASSERT_TRUE(loaded.has_value()) << "the load waits on the FIFO";
  EXPECT_EQ(*loaded, default_settings());
}

// 2 MB of brackets, a million deep, far deeper than a recursive reader's stack survives: the
// reader must neither recurse nor give up on a well-formed document.
TEST_F(LoadSettings, HugeNestingUnderAnUnknownKeyIsSkipped) {
  // A million opening brackets then a million closing ones form one well-formed value under x,
  // which the reader must skip and still read hide after it.
  constexpr std::size_t kDepth = 1'000'000;
  const fs::path path = dir_ / "settings.json";
  write_file(path, "{\"hide\":\"never\",\"x\":" + std::string(kDepth, '[') +
                       std::string(kDepth, ']') + "}");
  EXPECT_EQ(load_settings(path), kHideNever);
}

TEST_F(LoadSettings, HugeGarbageGivesDefaults) {
  std::string garbage(2'000'000, '\0');
  // Seeded so the same two million bytes are written on every run.
  std::mt19937 random(7);
  std::ranges::generate(garbage, [&] { return static_cast<char>(random()); });
  // The first 16 bytes become a valid start of an object that sets hide to never; the garbage
  // after it must still make the whole file give the defaults.
  garbage.replace(0, 16, "{\"hide\":\"never\",");
  const fs::path path = dir_ / "settings.json";
  write_file(path, garbage);
  EXPECT_EQ(load_settings(path), default_settings());
}

class LoadStartSettings : public TempDir {
 protected:
  // The settings file that load_start_settings reads.
  fs::path path() const { return dir_ / "settings.json"; }
  // The path plus .invalid, where load_start_settings moves whatever it cannot use.
  fs::path kept() const { return dir_ / "settings.json.invalid"; }
};

// Whatever stands at the path and gives no settings is moved aside with one line: a file that is
// not valid, and anything that is not a regular file (a folder, a FIFO, which is never opened
// to wait on a writer). A missing or valid file stays as it was, silently.
TEST_F(LoadStartSettings, KeepsAnUnusableFileBesideItsPlace) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    Settings expected;
    std::set<std::string> names_after;
    std::string why;  // in the line, for one that is kept aside
  };
  const std::string valid = "{\"hide\":\"never\"}";
  const std::string invalid = "\xEF\xBB\xBF{\"hide\":\"never\",\"x\":\"\xff\0\"}"s;
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, default_settings(), {}, ""},
      {"valid",
       [&](const fs::path& p) { write_file(p, valid); },
       kHideNever,
       {"settings.json"},
       ""},
      {"invalid",
       [&](const fs::path& p) { write_file(p, invalid); },
       default_settings(),
       {"settings.json.invalid"},
       " (line 1, column 1)"},
      {"folder",
       [](const fs::path& p) { fs::create_directories(p / "inside"); },
       default_settings(),
       {"settings.json.invalid"},
       " (not a regular file)"},
      {"fifo",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       default_settings(),
       {"settings.json.invalid"},
       " (not a regular file)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Both names are cleared first so each case starts from an empty folder, whatever the last
    // case left there.
    fs::remove_all(path());
    fs::remove_all(kept());
    test.arrange(path());
    ::testing::internal::CaptureStderr();
    // path() is handed over as the FIFO to release, since in the fifo case that FIFO stands at the
    // path itself.
    const auto loaded = within_deadline([&] { return load_start_settings(path()); }, path());
    const std::string output = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.has_value()) << "the load waits on what stands at the path";
    EXPECT_EQ(loaded->settings, test.expected);
    // may_write stays true in every case here: the path is either untouched or free after the move
    // aside.
    EXPECT_TRUE(loaded->may_write);
    EXPECT_EQ(names_in(dir_), test.names_after);
    // Exactly the cases that kept something aside must print the one line naming the path, the
    // reason, and the kept name.
    if (test.names_after.contains("settings.json.invalid")) {
      EXPECT_EQ(output, "[settings] couldn't read settings from " + path().string() + test.why +
                            ": kept it as " + kept().string() + " and started with the defaults\n");
    } else {
      EXPECT_EQ(output, "");
    }
  }
  // What was kept is what stood there.
  EXPECT_EQ(fs::status(kept()).type(), fs::file_type::fifo);
  // With the kept FIFO removed, an invalid regular file is moved aside, and its bytes, NUL
  // included, must reach the kept name unchanged.
  fs::remove(kept());
  write_file(path(), invalid);
  ::testing::internal::CaptureStderr();
  (void)load_start_settings(path());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(kept()), invalid);
}

// A FIFO that cannot be kept aside (a folder holds the kept name) is used as a file that cannot
// be read: the defaults, never written over it, one line, and no wait.
TEST_F(LoadStartSettings, AFifoThatCannotBeKeptIsNotWrittenOverNorWaitedOn) {
  // A folder with something inside it holds the kept name, so nothing can be moved there.
  fs::create_directories(kept() / "in the way");
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  const auto loaded = within_deadline([&] { return load_start_settings(path()); }, path());
  const std::string output = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.has_value()) << "the load waits on the FIFO";
  EXPECT_EQ(loaded->settings, default_settings());
  // may_write false keeps later saves from writing over the FIFO at the path.
  EXPECT_FALSE(loaded->may_write);
  EXPECT_EQ(fs::status(path()).type(), fs::file_type::fifo);
  EXPECT_TRUE(output.starts_with("[settings] couldn't read settings from " + path().string() +
                                 " (not a regular file), nor keep it as " + kept().string()))
      << output;
  // Exactly one newline: the whole report, reason included, is a single line.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

TEST_F(LoadStartSettings, TheLineSaysWhereAnInvalidFileGoesWrong) {
  write_file(path(), "{\n  \"enabled\": true,\n  \"colors\": 2\n}");
  ::testing::internal::CaptureStderr();
  (void)load_start_settings(path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[settings] couldn't read settings from " + path().string() +
                " (line 3, column 13): kept it as " + kept().string() +
                " and started with the defaults\n");
}

TEST_F(LoadStartSettings, ReplacesAnOlderKeptFile) {
  // An older kept file must give way to the newer bad file, leaving one .invalid name and no
  // settings.json.
  write_file(kept(), "older");
  write_file(path(), "newer");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_start_settings(path()).may_write);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json.invalid"});
  EXPECT_EQ(read_file(kept()), "newer");
}

TEST_F(LoadStartSettings, AFileThatCannotBeKeptMustNotBeWrittenOver) {
  fs::create_directories(kept() / "in the way");
  write_file(path(), "{");
  ::testing::internal::CaptureStderr();
  const StartSettings loaded = load_start_settings(path());
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded.settings, default_settings());
  EXPECT_FALSE(loaded.may_write);
  EXPECT_EQ(read_file(path()), "{");
  // The reason the move failed stands in the parentheses after the kept name; only its brackets
  // are checked, not its wording.
  EXPECT_TRUE(output.starts_with("[settings] couldn't read settings from " + path().string() +
                                 " (line 1, column 2), nor keep it as " + kept().string() + " ("))
      << output;
  // The line ends by saying the program runs on the defaults and will not write the file.
  EXPECT_TRUE(output.ends_with("): running on the defaults without writing it\n")) << output;
}

struct RepairCase {
  std::string_view key;
  std::string value;
  std::string repaired;
};

// Maps a key to its option text field; any key other than the first three gives hide, so only the
// four option keys may be passed.
std::string& option_field(Settings& settings, std::string_view key) {
  if (key == "background") return settings.background;
  if (key == "colors") return settings.colors;
  if (key == "motion") return settings.motion;
  return settings.hide;
}

TEST(RepairSettings, ReplacesValuesOutsideTheirSetsByTheDefault) {
  // Any value outside its set, even one differing only in case or empty, becomes that option's
  // default: background aurora, colors 3, motion normal, hide 1m; values inside the set stay.
  const std::vector<RepairCase> cases = {
      {"background", "Glow", "aurora"},
      {"background", "", "aurora"},
      {"background", "solid", "solid"},
      {"background", "glow", "glow"},
      {"colors", "4", "3"},
      {"colors", "22", "3"},
      {"colors", "0", "3"},
      {"colors", "1", "1"},
      {"motion", "Calm", "normal"},
      {"motion", "subtle", "subtle"},
      {"hide", "After 1 Minute", "1m"},
      {"hide", "After 10 Minutes", "1m"},
      {"hide", "never", "never"},
      {"hide", "10m", "10m"},
  };
  for (const RepairCase& test : cases) {
    SCOPED_TRACE(std::string(test.key) + "=" + test.value);
    Settings settings = default_settings();
    // Only the one field under test differs from the defaults, on both sides of the comparison.
    option_field(settings, test.key) = test.value;
    Settings expected = default_settings();
    option_field(expected, test.key) = test.repaired;
    repair_settings(settings);
    EXPECT_EQ(settings, expected);
  }
}

TEST(RepairSettings, LeavesBooleansAndShortcutTextsAlone) {
  // Booleans and shortcut texts, whether empty, not UTF-8 or not a shortcut at all, stay as they
  // are.
  Settings settings{false, true, false, "Aurora", "", "x", "1M", {false, "", "\xff", "?"}};
  repair_settings(settings);
  // Aurora and 1M become aurora and 1m only because those are the defaults: repair replaces, it
  // does not change case, as Calm becoming normal shows.
  const Settings expected{false, true,     false, "aurora",
                          "3",   "normal", "1m",  {false, "", "\xff", "?"}};
  EXPECT_EQ(settings, expected);
}

struct ChoiceCase {
  std::string_view key;
  std::string_view value;
  bool accepted;
};

TEST(ApplyChoice, AcceptsExactlyTheAllowedValuesOfTheFourOptions) {
  using namespace std::string_view_literals;
  // Only exact matches are accepted: a change of case, a trailing space, a leading zero or an
  // embedded NUL fail, and boolean keys, shortcuts, wrong-case keys and the empty key never take a
  // text.
  const std::vector<ChoiceCase> cases = {
      {"background", "aurora", true},
      {"background", "glow", true},
      {"background", "wave", true},
      {"background", "solid", true},
      {"background", "Aurora", false},
      {"background", "glow ", false},
      {"colors", "1", true},
      {"colors", "2", true},
      {"colors", "3", true},
      {"colors", "22", false},
      {"colors", "", false},
      {"colors", "2 ", false},
      {"colors", "02", false},
      {"colors", "4", false},
      {"colors", "2\0"sv, false},
      {"motion", "subtle", true},
      {"motion", "calm", true},
      {"motion", "normal", true},
      {"motion", "wild", true},
      {"motion", "Calm", false},
      {"hide", "1m", true},
      {"hide", "10m", true},
      {"hide", "never", true},
      {"hide", "10M", false},
      {"hide", "", false},
      {"enabled", "false", false},
      {"clickable", "true", false},
      {"reactToMusic", "false", false},
      {"shortcuts", "", false},
      {"Background", "glow", false},
      {"", "", false},
  };
  for (const ChoiceCase& test : cases) {
    SCOPED_TRACE(std::string(test.key) + "=" + std::string(test.value));
    // Start from values outside every set so that an accepted write is always visible.
    const Settings before{true, false, true, "-", "-", "-", "-", default_shortcuts()};
    Settings settings = before;
    // apply_choice reports whether it accepted the value, and must leave the settings untouched
    // when it rejects.
    EXPECT_EQ(apply_choice(settings, test.key, test.value), test.accepted);
    Settings expected = before;
    // option_field is reached only for accepted cases, which all name one of the four option keys.
    if (test.accepted) option_field(expected, test.key) = std::string(test.value);
    EXPECT_EQ(settings, expected);
  }
}

TEST(OptionValue, ReadsTheOptionFieldNamedByTheKeyOnly) {
  const Settings settings{false, true, false, "glow", "2", "wild", "never", default_shortcuts()};
  // An empty optional for every key that is not one of the four option fields, boolean keys and
  // wrong case included.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"background", "glow"}, {"colors", "2"},    {"motion", "wild"},
      {"hide", "never"},      {"enabled", {}},    {"reactToMusic", {}},
      {"shortcuts", {}},      {"Background", {}}, {"", {}},
  };
  for (const auto& [key, value] : cases)
    EXPECT_EQ(option_value(settings, key), value) << key;
}

TEST(OptionValues, TheAllowedValuesInTheirOrderForOptionFieldsOnly) {
  using Values = std::vector<std::string_view>;
  // Vector equality compares position by position, so the order of the allowed values is part of
  // the result.
  const std::pair<std::string_view, Values> cases[] = {
      {"background", {"aurora", "glow", "wave", "solid"}},
      {"colors", {"1", "2", "3"}},
      {"motion", {"subtle", "calm", "normal", "wild"}},
      {"hide", {"1m", "10m", "never"}},
      {"enabled", {}},
      {"Background", {}},
  };
  for (const auto& [key, values] : cases)
    EXPECT_EQ(option_values(key), values) << key;
}

class MigrateLegacySettings : public TempDir {
 protected:
  fs::path settings_folder() const { return dir_ / "com.getorvelle.app"; }
  // The legacy folder is a sibling of the settings folder under the same parent.
  fs::path legacy_file() const { return dir_ / "com.tembrolant.wallpaper" / "settings.json"; }

  void write_legacy(std::string_view bytes) const {
    // The legacy folder is created first, since write_file does not create folders.
    fs::create_directories(legacy_file().parent_path());
    write_file(legacy_file(), bytes);
  }
};

TEST_F(MigrateLegacySettings, CopiesTheLegacyFileWhenThereIsNoSettingsFile) {
  const std::string legacy = "{\"hide\":\"never\"}";
  // A trailing separator still names the same folder, whose sibling holds the legacy file.
  for (const fs::path& folder : {settings_folder(), settings_folder() / ""}) {
    SCOPED_TRACE(folder.string());
    // Each pass starts without a settings folder, so the copy must create it.
    fs::remove_all(settings_folder());
    write_legacy(legacy);
    migrate_legacy_settings(folder);
    EXPECT_EQ(read_file(settings_folder() / "settings.json"), legacy);
    EXPECT_EQ(load_settings(settings_folder() / "settings.json"), kHideNever);
    // The legacy file is copied, not moved: it must remain as it was.
    EXPECT_EQ(read_file(legacy_file()), legacy);
  }
}

TEST_F(MigrateLegacySettings, KeepsAnExistingSettingsFile) {
  write_legacy("{\"hide\":\"never\"}");
  fs::create_directories(settings_folder());
  write_file(settings_folder() / "settings.json", "{\"hide\":\"10m\"}");
  // An existing settings file wins over the legacy one and is not touched.
  migrate_legacy_settings(settings_folder());
  EXPECT_EQ(read_file(settings_folder() / "settings.json"), "{\"hide\":\"10m\"}");
}

TEST_F(MigrateLegacySettings, CreatesNothingWithoutALegacyFile) {
  migrate_legacy_settings(settings_folder());
  // Without a legacy file the settings folder is not even created.
  EXPECT_FALSE(fs::exists(settings_folder()));
}

class SaveSettings : public TempDir {
 protected:
  // Starts from the defaults with no settings path set.
  AppState state{default_settings()};
};

TEST_F(SaveSettings, WritesNothingWithoutAPath) {
  // With no settings path, save_settings must write nothing at all.
  save_settings(state);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(SaveSettings, CreatesMissingFoldersAndReplacesTheWholeFile) {
  const fs::path path = dir_ / "a" / "b" / "settings.json";
  fs::create_directories(path.parent_path());
  write_file(path, std::string(1000, 'x'));  // longer than the new text: must be truncated
  state.settings_path.set(path);
  save_settings(state);
  EXPECT_EQ(read_file(path), kDefaultFile);
  // Only settings.json remains, so the temporary file was renamed into place rather than left
  // beside it.
  EXPECT_EQ(names_in(path.parent_path()), std::set<std::string>{"settings.json"});

  // With the folders removed, a second save must create them again.
  fs::remove_all(dir_ / "a");
  save_settings(state);
  EXPECT_EQ(read_file(path), kDefaultFile);
}

TEST_F(SaveSettings, UnknownKeysAreDroppedByTheSaveAfterALoad) {
  const fs::path path = dir_ / "settings.json";
  write_file(path, "{\"showControls\":true,\"hide\":\"never\"}");
  // load_settings keeps only known fields, so the save writes exactly the text of kHideNever and
  // drops showControls.
  state.settings.set(load_settings(path));
  state.settings_path.set(path);
  save_settings(state);
  EXPECT_EQ(read_file(path), settings_file_text(kHideNever));
}

TEST_F(SaveSettings, FolderInPlaceOfTheFileIsLeftAlone) {
  const fs::path path = dir_ / "settings.json";
  fs::create_directory(path);
  EXPECT_EQ(load_settings(path), default_settings());
  state.settings_path.set(path);
  // The folder is neither removed nor replaced, and no temporary file is left beside it.
  save_settings(state);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
}

TEST_F(SaveSettings, ARenameThatFailsLeavesTheOldFileAndNoTemporaryFile) {
  const fs::path path = dir_ / "settings.json";
  write_file(path, settings_file_text(kHideNever));
  state.settings_path.set(path);
  // The second argument stands in for the rename step; returning an error makes the rename fail.
  save_settings(state, [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::io_error);
  });
  EXPECT_EQ(read_file(path), settings_file_text(kHideNever));
  // The temporary file is removed after the failed rename.
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
}

// The process dies just before the rename: what the disk holds then is what the next start reads.
TEST_F(SaveSettings, ACrashBeforeTheRenameLeavesTheOldFile) {
  const fs::path path = dir_ / "settings.json";
  write_file(path, settings_file_text(kHideNever));
  state.settings_path.set(path);
  bool crashed = false;
  save_settings(state, [&](const fs::path& from, const fs::path& to) {
    crashed = true;
    EXPECT_EQ(to, path);
    // The temporary file lies in the same folder as the target.
    EXPECT_EQ(from.parent_path(), dir_);
    EXPECT_EQ(read_file(from), kDefaultFile);  // the new text, whole, in a file of its own
    EXPECT_EQ(read_file(to), settings_file_text(kHideNever));
    EXPECT_EQ(load_settings(to), kHideNever);
    // Returning an error ends the save as the process dying would, so the checks above show what
    // the disk held at that moment.
    return std::make_error_code(std::errc::interrupted);
  });
  EXPECT_TRUE(crashed);
}

TEST_F(SaveSettings, ShortcutTextsWithUnicodeAndQuotesRoundTrip) {
  Settings settings = default_settings();
  settings.shortcuts.play_pause = "Control+\"\xc3\xa9\"";
  // A backslash, bytes above 0x7f, a newline and the control byte 0x01 must all be escaped on save
  // and decoded on load.
  settings.shortcuts.next = "\\\xe6\xbc\xa2\n\x01";
  settings.shortcuts.previous = "Not a shortcut at all";
  const fs::path path = dir_ / "settings.json";
  state.settings.set(settings);
  state.settings_path.set(path);
  save_settings(state);
  // The loaded settings must equal what was saved, field by field.
  EXPECT_EQ(load_settings(path), settings);
}

}  // namespace
}  // namespace orvelle
