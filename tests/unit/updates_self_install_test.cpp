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

TEST(UpdateTarget, IsNamedOnlyByTheUpdateOptionAlone) {
  struct Case {
    std::vector<std::string> args;
    std::optional<fs::path> target;
  };
  const Case cases[] = {
      {{"--update", "/home/a/.local/bin/orvelle"}, fs::path("/home/a/.local/bin/orvelle")},
      {{}, std::nullopt},
      {{"--update"}, std::nullopt},
      {{"--update", ""}, std::nullopt},
      {{"--some", "argument"}, std::nullopt},
      {{"--update", "/a", "/b"}, std::nullopt},
      {{"/P", "/UPDATE"}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update_target(c.args), c.target) << ::testing::PrintToString(c.args);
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
TEST_F(SelfInstall, OnlyADownloadIsRemoved) {
  const fs::path elsewhere = root_.path() / "orvelle";
  write_file(elsewhere, "new program");
  ASSERT_TRUE(install_self(elsewhere, target_, [] { return Result<>(); }).has_value());
  EXPECT_EQ(read_file(target_), "new program");
  EXPECT_TRUE(fs::exists(elsewhere));

  // Started as its own update, it replaces nothing and removes nothing.
  ASSERT_TRUE(install_self(target_, target_, [] { return Result<>(); }).has_value());
  EXPECT_TRUE(fs::exists(target_));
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
