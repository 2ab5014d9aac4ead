#include "updates/self_install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scoped_env.h"

namespace orvelle::updates {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(UpdateTarget, IsNamedOnlyByTheUpdateOptionAloneToAnUpdateDownload) {
  const fs::path download = "/home/a/.local/bin/.orvelle-update-Ab12Cd/orvelle";
  const fs::path installed = "/home/a/.local/bin/orvelle";
  struct Case {
    std::vector<std::string> args;
    fs::path self;
    std::optional<fs::path> target;
  };
  const Case cases[] = {
      {{"--update", installed.string()}, download, installed},
      {{}, download, std::nullopt},
      {{"--update"}, download, std::nullopt},
      {{"--update", ""}, download, std::nullopt},
      {{"--some", "argument"}, download, std::nullopt},
      {{"--update", "/a", "/b"}, download, std::nullopt},
      {{"/P", "/UPDATE"}, download, std::nullopt},
      // An installed program told to update a file of the user's starts as usual instead.
      {{"--update", "/home/a/notes.txt"}, installed, std::nullopt},
      {{"--update", installed.string()}, installed, std::nullopt},
      // Only the updater's own name in a folder of the updater's naming is a download.
      {{"--update", installed.string()},
       "/home/a/.local/bin/.orvelle-update-Ab12Cd/other",
       std::nullopt},
      {{"--update", installed.string()}, "/home/a/Downloads/orvelle", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_target(c.args, c.self), c.target)
        << ::testing::PrintToString(c.args) << " from " << c.self;
  }
}

class SelfInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = root_.path() / "home" / ".local" / "bin";
    fs::create_directories(bin_);
    target_ = bin_ / "orvelle";
    write_file(target_, "old program");
    fs::permissions(target_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    download_folder_ = bin_ / ".orvelle-update-Ab12Cd";
    fs::create_directories(download_folder_);
    self_ = download_folder_ / "orvelle";
    write_file(self_, "new program");
  }

  TempDir root_;
  fs::path bin_;
  fs::path target_;
  fs::path download_folder_;
  fs::path self_;
};

TEST_F(SelfInstall, TakesThePlaceOfTheInstalledProgramAndRemovesItsDownload) {
  bool waited = false;
  auto installed = install_self(self_, target_, [&]() -> Result<> {
    waited = true;
    EXPECT_EQ(read_file(target_), "old program") << "replaced before the old one ended";
    return {};
  });
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_TRUE(waited);
  EXPECT_EQ(read_file(target_), "new program");
  EXPECT_EQ(fs::status(target_).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(fs::exists(download_folder_));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(bin_))
    left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{target_}) << "no temporary file is left beside it";
}

TEST_F(SelfInstall, AnOldInstanceThatDoesNotEndKeepsTheOldProgram) {
  auto installed =
      install_self(self_, target_, []() -> Result<> { return fail("it did not end"); });
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message, "it did not end");
  EXPECT_EQ(read_file(target_), "old program");
  EXPECT_FALSE(fs::exists(download_folder_)) << "the download goes all the same";
}

TEST_F(SelfInstall, NothingIsInstalledOverAMissingProgram) {
  fs::remove(target_);
  auto installed = install_self(self_, target_, [] { return Result<>(); });
  ASSERT_FALSE(installed.has_value());
  EXPECT_FALSE(fs::exists(target_));
}

// Only a download the updater made is removed: a program started with --update from anywhere
// else stays where it is.
// A program that is not an update download replaces nothing and removes nothing, itself
// included.
TEST_F(SelfInstall, OnlyADownloadInstallsItself) {
  const fs::path elsewhere = root_.path() / "orvelle";
  write_file(elsewhere, "new program");
  for (const fs::path& self : {elsewhere, target_}) {
    bool waited = false;
    auto installed = install_self(self, target_, [&] {
      waited = true;
      return Result<>();
    });
    ASSERT_FALSE(installed.has_value()) << self;
    EXPECT_EQ(installed.error().message, self.string() + " is not an update download");
    EXPECT_FALSE(waited);
    EXPECT_EQ(read_file(target_), "old program");
    EXPECT_TRUE(fs::exists(self));
  }
}

TEST_F(SelfInstall, ReplaceableIsAskedOfTheFileAndItsFolder) {
  EXPECT_TRUE(check_replaceable(target_).has_value());
  auto missing = check_replaceable(bin_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      missing.error().message.starts_with((bin_ / "missing").string() + " can't be replaced: "))
      << missing.error().message;
  auto folder = check_replaceable(bin_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message, bin_.string() + " can't be replaced: it is not a regular file");
}

// The target of an update start: only the installed program (absolute, a program of this
// computer) that the download lies beside, or any such program when the download is in the cache.
TEST_F(SelfInstall, TheTargetIsAnInstalledProgramTheDownloadBelongsTo) {
  const fs::path cache = root_.path() / "home" / ".cache";
  const fs::path cached_download = cache / ".orvelle-update-Zz99Yy" / "orvelle";
  fs::create_directories(cached_download.parent_path());
  fs::copy_file("/proc/self/exe", target_, fs::copy_options::overwrite_existing);
  const fs::path elsewhere = root_.path() / "elsewhere" / "orvelle";
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file("/proc/self/exe", elsewhere);
  write_file(bin_ / "notes.txt", "notes");
  fs::create_symlink(target_, bin_ / "link");
  struct Case {
    fs::path self;
    fs::path target;
    std::string error;  // empty: accepted
  };
  const std::string refused = " can't be updated: ";
  const Case cases[] = {
      {self_, target_, ""},
      {self_, bin_ / "link", ""},
      {cached_download, elsewhere, ""},
      {self_, "orvelle", "the program to update must be named by its absolute path, not orvelle"},
      {self_, "notes.txt",
       "the program to update must be named by its absolute path, not notes.txt"},
      {self_, bin_ / "notes.txt",
       (bin_ / "notes.txt").string() + refused + "it is not a program (not an ELF file)"},
      {self_, bin_ / "missing",
       (bin_ / "missing").string() + refused + "No such file or directory"},
      {self_, bin_, bin_.string() + refused + "it is not a regular file"},
      {self_, elsewhere,
       elsewhere.string() + refused +
           "the update was not downloaded beside it or into the cache folder"},
  };
  for (const auto& c : cases) {
    auto checked = check_update_target(c.self, c.target, cache);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.target << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.target;
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
  EXPECT_EQ(read_file(bin_ / "notes.txt"), "notes");
}

// A start sweeps what killed or failed updates left beside the program and in the cache: their
// download folders and half-written replacements, but not those of an update still running.
TEST_F(SelfInstall, AStartSweepsLeftoversNoProgramHolds) {
  const fs::path cache = root_.path() / "home" / ".cache";
  fs::create_directories(cache / ".orvelle-update-Cc00Dd");
  write_file(cache / ".orvelle-update-Cc00Dd" / "orvelle", "cached download");
  // A process that has ended: its id names a leftover nobody writes any more.
  const auto ended = testing::run_command({"sh", "-c", "echo $$"});
  const std::string dead = ended.output.substr(0, ended.output.find('\n'));
  write_file(bin_ / (".orvelle." + dead + "-0"), "half-written program");
  write_file(bin_ / ".orvelle.1-0", "named after a running process that is no update");
  // One still running from its download, and the replacement it writes.
  const fs::path running = bin_ / ".orvelle-update-Ee11Ff" / "orvelle";
  fs::create_directories(running.parent_path());
  fs::copy_file("/bin/sleep", running);
  testing::ChildProcess update({running.string(), "600"});
  ASSERT_TRUE(update.running());
  const std::string held_file = ".orvelle." + std::to_string(update.pid()) + "-0";
  write_file(bin_ / held_file, "being written");
  // Names of other files, which are never touched.
  write_file(bin_ / ".settings.json.12-0", "another file's");
  write_file(bin_ / ".orvelle.x-0", "not a process id");
  write_file(bin_ / "orvelle-update-notes", "not a download");

  sweep_leftovers(target_, cache);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(bin_))
    left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  // ChildProcess returns once the program runs: the sweep sees it.
  std::vector<std::string> expected = {
      ".orvelle-update-Ee11Ff", ".orvelle.x-0", ".settings.json.12-0", "orvelle", held_file,
      "orvelle-update-notes"};
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::is_empty(cache));
}

}  // namespace
}  // namespace orvelle::updates
