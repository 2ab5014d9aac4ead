/*
 * Tests XdgAutostart, which writes, reads and removes an Orvelle.desktop key file in the autostart
 * folder under a config directory. The fixture hands it lambdas that return the current config_
 * and executable_ results, so a test can change either one, or turn it into a failure, between
 * calls. The tests check the exact text that enable writes and how it quotes and escapes the Exec
 * path. They also check which entry contents is_enabled reads as switched on, and the error
 * messages given when folders, files or lookups get in the way.
 */
#include "backends/linux/autostart_xdg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace orvelle::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The names of every file in a folder, hidden ones included.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

// The value of the entry's first line that starts with `key=`.
std::string value_of(const std::string& entry, const std::string& key) {
  // The search includes the newline, so a key on the very first line of the text is never found.
  // The returned value starts just past the newline and the "=": for key "Exec" found at position
  // s, it starts at s + 6.
  const auto start = entry.find("\n" + key + "=");
  if (start == std::string::npos) return "<missing>";
  const auto from = start + key.size() + 2;
  // With no newline after the value, find gives npos, and substr then takes the rest of the text.
  return entry.substr(from, entry.find('\n', from) - from);
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  fs::path autostart_dir() const { return root_.path() / "config" / "autostart"; }
  fs::path entry() const { return autostart_dir() / "Orvelle.desktop"; }

  testing::TempDir root_;
  Result<fs::path> config_ = root_.path() / "config";
  Result<fs::path> executable_ = fs::path("/opt/orvelle/bin/orvelle");
  // Declared after root_, config_ and executable_, so those members already hold their values when
  // the lambdas can first run.
  XdgAutostart autostart_{"Orvelle", [this] { return config_; }, [this] { return executable_; }};
};

TEST_F(XdgAutostartTest, EnableWritesTheWholeEntryAndNothingElse) {
  ASSERT_EQ(autostart_.is_enabled(), false);
  ASSERT_TRUE(autostart_.enable().has_value());

  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Orvelle\n"
            "Exec=\"/opt/orvelle/bin/orvelle\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Only the entry itself is in the folder: enable leaves no other file behind.
  EXPECT_EQ(listing(autostart_dir()), std::vector<std::string>{"Orvelle.desktop"});
  EXPECT_EQ(autostart_.is_enabled(), true);
}

TEST_F(XdgAutostartTest, ExecQuotesAndEscapesThePath) {
  struct Case {
    const char* executable;
    const char* exec;  // as the file holds it
  };
  // The expected text first escapes the value for the shell-like Exec syntax: a quote, backslash,
  // dollar or backtick gets a backslash, and % is doubled. Key-file escaping then doubles every
  // backslash, which is why a quote ends up as \\" and a backslash as four. Shell operators inside
  // the quotes, non-ASCII text and a tab after the start stay as they are, while a newline and a
  // carriage return become \n and \r.
  const Case cases[] = {
      {"/usr/bin/orvelle", R"("/usr/bin/orvelle")"},
      {"/opt/My Apps/orvelle", R"("/opt/My Apps/orvelle")"},
      {R"(/opt/say "hi"/orvelle)", R"("/opt/say \\"hi\\"/orvelle")"},
      {R"(/opt/back\slash/orvelle)", R"("/opt/back\\\\slash/orvelle")"},
      {"/opt/100%/orvelle %f", R"("/opt/100%%/orvelle %%f")"},
      {"/opt/$HOME/orvelle", R"("/opt/\\$HOME/orvelle")"},
      {"/opt/`id`/orvelle", R"("/opt/\\`id\\`/orvelle")"},
      {"/opt/it's;a&b|c>d/orvelle", R"("/opt/it's;a&b|c>d/orvelle")"},
      // A key file escapes a tab only at the start of a value; its readers take one back as it is.
      {"/opt/two\nlines\tand tab/orvelle", "\"/opt/two\\nlines\tand tab/orvelle\""},
      {"/opt/cr\rhere/orvelle", R"("/opt/cr\rhere/orvelle")"},
      {"/opt/Ünïcödé ✓/orvelle", R"("/opt/Ünïcödé ✓/orvelle")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    executable_ = fs::path(c.executable);
    ASSERT_TRUE(autostart_.enable().has_value());
    EXPECT_EQ(value_of(read_file(entry()), "Exec"), c.exec);
  }
}

TEST_F(XdgAutostartTest, PathsAnEntryCannotHoldAreRefused) {
  // A control character and a byte that is not valid UTF-8 are both refused. The error names the
  // path, and no entry is written.
  for (const char* executable : {"/opt/bell\a/orvelle", "/opt/latin1-\xe9/orvelle"}) {
    SCOPED_TRACE(executable);
    executable_ = fs::path(executable);
    auto enabled = autostart_.enable();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_NE(enabled.error().message.find(executable), std::string::npos)
        << enabled.error().message;
    EXPECT_FALSE(fs::exists(entry()));
  }
}

TEST_F(XdgAutostartTest, DisableRemovesTheEntryAndAcceptsItsAbsence) {
  // This succeeds even before the autostart folder exists.
  ASSERT_TRUE(autostart_.disable().has_value());  // no folder yet

  ASSERT_TRUE(autostart_.enable().has_value());
  ASSERT_TRUE(autostart_.disable().has_value());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(autostart_.is_enabled(), false);
  EXPECT_TRUE(autostart_.disable().has_value());
}

TEST_F(XdgAutostartTest, AnEntryMarkedHiddenIsOff) {
  struct Case {
    const char* entry;
    bool enabled;
  };
  // Spaces around "=", CRLF line ends and a trailing space after true still count as Hidden. When
  // the group appears twice, the later Hidden=false wins. Comments, X- keys, localized keys, other
  // groups, a Latin-1 byte in another value and an empty file leave the entry switched on. A line
  // that is not a key, or a key before any group, makes the text no key file at all, so it reads
  // as off.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\r\nHidden=true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nType=Application\n", true},
      {"[Desktop Entry]\nHidden=true \n", false},
      {"[Desktop Entry]\nHidden=true\n[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-Hidden=true\n# Hidden=true\n", true},
      {"[Desktop Entry]\nHidden[de]=true\n", true},
      {"[Desktop Action quiet]\nHidden=true\n[Desktop Entry]\nType=Application\n", true},
      {"[Desktop Entry]\nName=caf\xe9\n", true},
      {"", true},
      // No key file: the session skips it, so it starts nothing.
      {"[Desktop Entry]\nType=Application\nnot a key\n", false},
      {"Type=Application\n[Desktop Entry]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    write_file(entry(), c.entry);
    EXPECT_EQ(autostart_.is_enabled(), c.enabled);
  }

  // Switching on again replaces the hidden entry.
  write_file(entry(), "[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(autostart_.enable().has_value());
  EXPECT_EQ(autostart_.is_enabled(), true);
}

TEST_F(XdgAutostartTest, AnAutostartFolderThatIsAFileGivesAReadableError) {
  write_file(autostart_dir(), "not a folder");

  auto enabled = autostart_.enable();
  ASSERT_FALSE(enabled.has_value());
  // The message gives the folder's path and the system's text for ENOTDIR.
  EXPECT_EQ(enabled.error().message,
            "couldn't create " + autostart_dir().string() + ": " + std::strerror(ENOTDIR));
  // Nothing can be there, so it is off, and switching it off succeeds.
  EXPECT_EQ(autostart_.is_enabled(), false);
  EXPECT_TRUE(autostart_.disable().has_value());
}

TEST_F(XdgAutostartTest, AFolderInTheEntrysPlaceFailsWithoutLeavingATemporaryFile) {
  // A non-empty directory sits where the entry file belongs, so the write fails and a later remove
  // fails as well.
  fs::create_directories(entry() / "inside");

  auto enabled = autostart_.enable();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_TRUE(enabled.error().message.starts_with("couldn't write " + entry().string() + ": "))
      << enabled.error().message;
  EXPECT_EQ(listing(autostart_dir()), std::vector<std::string>{"Orvelle.desktop"});

  auto enabled_now = autostart_.is_enabled();
  ASSERT_FALSE(enabled_now.has_value());
  EXPECT_TRUE(enabled_now.error().message.starts_with("couldn't read " + entry().string()));
  // Disabling fails because the non-empty directory cannot be removed like a file.
  EXPECT_FALSE(autostart_.disable().has_value());
}

TEST_F(XdgAutostartTest, FailuresToFindTheExecutableOrTheFolderAreErrors) {
  executable_ = fail("cannot read /proc/self/exe: gone");
  auto enabled = autostart_.enable();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_NE(enabled.error().message.find("cannot read /proc/self/exe: gone"), std::string::npos);
  // The executable is looked up before the folder is created, so a failed lookup leaves nothing on
  // disk.
  EXPECT_FALSE(fs::exists(autostart_dir()));

  executable_ = fs::path("/opt/orvelle/bin/orvelle");
  config_ = fail("no home folder");
  // Both calls need the config folder, so both fail and carry its error text.
  for (const auto& outcome : {autostart_.enable(), autostart_.disable()}) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().message.find("no home folder"), std::string::npos);
  }
  EXPECT_FALSE(autostart_.is_enabled().has_value());
}

}  // namespace
}  // namespace orvelle::platform::linux_backend
