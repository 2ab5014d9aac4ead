#include "updates/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "util/c_handle.h"

namespace orvelle::updates {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kElf = std::string(
                             "\x7f"
                             "ELF\x02\x01\x01",
                             7) +
                         std::string(64, '\0');
const std::string kSetupExe = "MZ\x90" + std::string(61, 'x');
const std::string kMsi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "msi body";

std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

struct Entry {
  std::string name;
  std::string content;
  bool symlink = false;
};

// A ZIP archive as the update host would serve it, made with libzip.
std::string make_zip(const fs::path& folder, const std::vector<Entry>& entries) {
  const fs::path file = folder / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return {};
  for (const auto& entry : entries) {
    zip_source_t* source =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      continue;
    }
    if (entry.symlink) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (S_IFLNK | 0777) << 16);
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return {};
  }
  return read_file(file);
}

// Everything below `root`, as paths relative to it.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    names.push_back(fs::relative(entry.path(), root).string());
  std::ranges::sort(names);
  return names;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = root_.path() / "tmp";
    fs::create_directories(parent_);
  }
  // The one folder the updater made in parent_, or none.
  std::optional<fs::path> made_folder() const {
    std::optional<fs::path> found;
    for (const auto& entry : fs::directory_iterator(parent_)) {
      if (found) return std::nullopt;
      found = entry.path();
    }
    return found;
  }

  TempDir root_;
  fs::path parent_;
};

TEST(InstallerKind, IsToldByTheFirstBytes) {
  struct Case {
    std::string head;
    std::optional<InstallerKind> kind;
  };
  const Case cases[] = {
      {std::string("PK\x03\x04", 4), InstallerKind::Archive},
      {std::string("PK\x05\x06", 4), InstallerKind::Archive},
      {std::string("PK\x07\x08", 4), InstallerKind::Archive},
      {std::string("PK\x01\x02", 4), std::nullopt},
      {"MZ", InstallerKind::SetupProgram},
      {kMsi, InstallerKind::MsiPackage},
      {std::string("\xD0\xCF\x11\xE0", 4), std::nullopt},
      {kElf, InstallerKind::Executable},
      {"\x7f"
       "EL",
       std::nullopt},
      {"#!/bin/sh\n", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
  };
  for (const auto& c : cases) {
    auto kind = installer_kind(bytes_of(c.head));
    if (c.kind) {
      ASSERT_TRUE(kind.has_value()) << ::testing::PrintToString(c.head);
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind.has_value()) << ::testing::PrintToString(c.head);
      EXPECT_EQ(kind.error().message, kInvalidFormat);
    }
  }
}

TEST_F(Installer, WritesTheProgramUnderAFixedNameInAPrivateFolder) {
  auto prepared = prepare_installer(bytes_of(kElf), {parent_});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(prepared->program, prepared->folder.path() / "orvelle");
  EXPECT_EQ(prepared->folder.path().parent_path(), parent_);
  EXPECT_TRUE(prepared->folder.path().filename().string().starts_with(".orvelle-update-"));
  EXPECT_EQ(read_file(prepared->program), kElf);
  EXPECT_EQ(fs::status(prepared->folder.path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(prepared->program).permissions(), fs::perms::owner_all);
  const fs::path folder = prepared->folder.path();
  prepared = fail("dropped");
  EXPECT_FALSE(fs::exists(folder)) << "an installer not kept is removed";
}

// Windows installers cannot run here: they are refused with a message that says so, before
// anything is written with run permission.
TEST_F(Installer, WindowsKindsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {{kSetupExe, kWindowsSetupProgram}, {kMsi, kWindowsMsiPackage}};
  for (const auto& c : cases) {
    auto prepared = prepare_installer(bytes_of(c.bytes), {parent_});
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message, c.message);
    EXPECT_TRUE(fs::is_empty(parent_));
  }
}

// A parent that cannot take the folder (the program's own folder, say) gives way to the next.
TEST_F(Installer, TakesTheFirstParentThatCanHoldIt) {
  auto prepared = prepare_installer(bytes_of(kElf), {root_.path() / "missing", parent_});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(prepared->folder.path().parent_path(), parent_);
}

TEST_F(Installer, KeptFolderStays) {
  auto prepared = prepare_installer(bytes_of(kElf), {parent_});
  ASSERT_TRUE(prepared.has_value());
  prepared->folder.keep();
  const fs::path program = prepared->program;
  prepared = fail("dropped");
  EXPECT_TRUE(fs::exists(program));
}

TEST_F(Installer, UnknownBytesWriteNothing) {
  auto prepared = prepare_installer(bytes_of("#!/bin/sh\nrm -rf ~\n"), {parent_});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message, kInvalidFormat);
  EXPECT_TRUE(fs::is_empty(parent_));
}

// The program in an archive is told by its content: the first ELF entry, whatever the names say.
TEST_F(Installer, UnpacksOnlyTheFirstProgramOfAnArchive) {
  const auto archive = make_zip(root_.path(), {{"docs/readme.txt", "read me"},
                                               {"bin/", ""},
                                               {"Orvelle.AppImage", "not a program"},
                                               {"bin/Orvelle_0.2.0_x64-setup.exe", kSetupExe},
                                               {"bin/orvelle.txt", kElf},
                                               {"orvelle", kElf + "second"}});
  ASSERT_FALSE(archive.empty());
  auto prepared = prepare_installer(bytes_of(archive), {parent_});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(read_file(prepared->program), kElf) << "the first program in the archive";
  EXPECT_EQ(tree(parent_),
            (std::vector<std::string>{prepared->folder.path().filename().string(),
                                      prepared->folder.path().filename().string() + "/orvelle"}));
}

TEST_F(Installer, ArchiveEntryNamesNeverBecomePaths) {
  const fs::path victim = root_.path() / "evil";
  const auto archive = make_zip(root_.path(), {{"../../evil", kElf}, {"/tmp/evil2", kElf}});
  ASSERT_FALSE(archive.empty());
  fs::remove(root_.path() / "archive.zip");
  auto prepared = prepare_installer(bytes_of(archive), {parent_});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(prepared->program.parent_path(), prepared->folder.path());
  EXPECT_EQ(read_file(prepared->program), kElf);
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_EQ(tree(root_.path()).size(), 3u) << "tmp, the new folder and the program in it";
}

TEST_F(Installer, SymlinkEntriesAreNeverUsed) {
  const auto archive = make_zip(root_.path(), {{"orvelle", kElf, true}});
  ASSERT_FALSE(archive.empty());
  auto prepared = prepare_installer(bytes_of(archive), {parent_});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message, kNotInArchive);
  EXPECT_TRUE(fs::is_empty(parent_)) << "the folder of a failed hand-over is removed";
}

TEST_F(Installer, ThousandsOfEntriesAreSearchedNotUnpacked) {
  std::vector<Entry> entries;
  for (int i = 0; i < 5000; ++i)
    entries.push_back({"junk/" + std::to_string(i) + ".txt", "x"});
  entries.push_back({"last/orvelle", kElf});
  const auto archive = make_zip(root_.path(), entries);
  ASSERT_FALSE(archive.empty());
  auto prepared = prepare_installer(bytes_of(archive), {parent_});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(prepared->program.filename(), "orvelle");
  EXPECT_EQ(read_file(prepared->program), kElf);
  EXPECT_EQ(tree(parent_).size(), 2u);
}

TEST_F(Installer, ArchivesWithoutAProgramOrBrokenFail) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {make_zip(root_.path(), {{"readme.txt", "no installer"}, {"setup.exe", kSetupExe}}),
       kNotInArchive},
      {make_zip(root_.path(), {{"orvelle",
                                "\x7f"
                                "EL"}}),
       kNotInArchive},
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), kNotInArchive},  // empty archive
      {std::string("PK\x03\x04", 4) + "not really a zip archive", "Not a zip archive"},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_installer(bytes_of(c.bytes), {parent_});
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message, c.message);
    EXPECT_TRUE(fs::is_empty(parent_));
  }
}

TEST_F(Installer, NoTemporaryFolderNoInstaller) {
  auto prepared = prepare_installer(bytes_of(kElf), {root_.path() / "missing"});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message, kNoTempFolder);
}

TEST_F(Installer, StartFailuresGiveTheSystemMessage) {
  write_file(root_.path() / "windows.exe", kSetupExe);
  fs::permissions(root_.path() / "windows.exe", fs::perms::owner_all);
  write_file(root_.path() / "not-executable", kElf);
  fs::permissions(root_.path() / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    std::string message;
  };
  const Case cases[] = {{root_.path() / "missing", "No such file or directory"},
                        {root_.path() / "windows.exe", "Exec format error"},
                        {root_.path() / "not-executable", "Permission denied"}};
  for (const auto& c : cases) {
    auto started = start_detached(c.program, update_arguments("/home/someone/.local/bin/orvelle"));
    ASSERT_FALSE(started.has_value()) << c.program;
    EXPECT_EQ(started.error().message, c.message);
  }
}

}  // namespace
}  // namespace orvelle::updates
