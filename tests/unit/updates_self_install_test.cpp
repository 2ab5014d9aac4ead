#include "updates/self_install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace orvelle::updates
