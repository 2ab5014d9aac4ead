/*
 * Tests how a downloaded update is recognised, checked, written out and started. installer_kind
 * tells the kind of a download from its first bytes. prepare_installer refuses the Windows kinds,
 * finds the program named orvelle inside a ZIP archive, checks that it is an ELF program for this
 * machine whose note gives the announced version, and writes it as `orvelle`, owner-only, into a
 * fresh folder under the first usable parent; that folder is removed when the result is dropped
 * unless keep() was called. start_new_program starts the new program and waits for its answer on
 * descriptor 3, reporting a refusal, an early end or silence, and lets it go ahead only on
 * commit(). Helpers build ELF files and ZIP archives in a temporary folder.
 */
#include "updates/installer.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "updates/elf.h"
#include "util/c_handle.h"

namespace orvelle::updates {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A minimal ELF file of this machine's kind: its header, one program header (the interpreter's,
// when `interpreter`) and a section table with the version note (none when `version` is empty).
std::string make_elf(const std::string& version, std::uint16_t type = ET_DYN,
                     bool interpreter = true, std::optional<std::uint16_t> machine = {}) {
  // Starting from this test binary's own header keeps the class, byte order and machine of this
  // computer, so only the fields set below differ from it.
  ElfW(Ehdr) header{};
  std::ifstream("/proc/self/exe", std::ios::binary)
      .read(reinterpret_cast<char*>(&header), sizeof(header));
  header.e_type = type;
  if (machine) header.e_machine = *machine;
  header.e_phoff = sizeof(header);
  header.e_phnum = 1;
  header.e_phentsize = sizeof(ElfW(Phdr));
  ElfW(Phdr) program{};
  // In the tests below, PT_INTERP makes an ET_DYN file a position-independent program, while
  // ET_DYN with only PT_LOAD is refused as a shared library.
  program.p_type = interpreter ? PT_INTERP : PT_LOAD;

  std::string note(sizeof(ElfW(Nhdr)), '\0');
  // The note names its owner in 8 bytes, "Orvelle" and its terminator, and holds the version in a
  // fixed 32-byte field padded with zeros, so "0.2.0" is followed by 27 zero bytes.
  const ElfW(Nhdr) note_header{.n_namesz = 8, .n_descsz = 32, .n_type = 1};
  std::memcpy(note.data(), &note_header, sizeof(note_header));
  note += std::string("Orvelle\0", 8) + version + std::string(32 - version.size(), '\0');

  // The note sits right after the program header, and the section table right after the note.
  const std::size_t note_at = sizeof(header) + sizeof(program);
  header.e_shoff = note_at + note.size();
  // Section 0 stays the null section and section 1 covers the note. With no section-name table,
  // only the section type marks it as a note.
  header.e_shnum = 2;
  header.e_shentsize = sizeof(ElfW(Shdr));
  header.e_shstrndx = SHN_UNDEF;
  ElfW(Shdr) sections[2]{};
  // An empty version keeps the note bytes in the file but gives the section type SHT_PROGBITS, so
  // the program carries no version note at all.
  sections[1].sh_type = version.empty() ? SHT_PROGBITS : SHT_NOTE;
  sections[1].sh_offset = note_at;
  sections[1].sh_size = note.size();

  std::string file(reinterpret_cast<const char*>(&header), sizeof(header));
  file.append(reinterpret_cast<const char*>(&program), sizeof(program));
  file += note;
  file.append(reinterpret_cast<const char*>(sections), sizeof(sections));
  return file;
}

const std::string kElf = make_elf("0.2.0");
const std::string kLibrary = make_elf("0.2.0", ET_DYN, false);
constexpr char kAnnounced[] = "0.2.0";
// 64 bytes beginning with "MZ", the start that installer_kind takes for a Windows setup program.
const std::string kSetupExe = "MZ\x90" + std::string(61, 'x');
// The eight-byte header that installer_kind takes for an MSI package, followed by filler.
const std::string kMsi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "msi body";

// Views a string's bytes as the unsigned span the installer functions take, without copying.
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
  // Every call writes the same archive.zip in `folder`, truncating any earlier one, and returns
  // its bytes, or an empty string on failure.
  const fs::path file = folder / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return {};
  for (const auto& entry : entries) {
    // The buffer is borrowed, not copied or freed, and libzip reads it when the archive is closed,
    // so `entries` must outlive the zip_close below.
    zip_source_t* source =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // When zip_file_add fails, the source was not taken over, so it is freed here and the entry is
    // skipped.
    if (index < 0) {
      zip_source_free(source);
      continue;
    }
    if (entry.symlink) {
      // The upper 16 bits of the external attributes hold the Unix mode, and S_IFLNK there marks
      // the entry as a symbolic link whose target is its content.
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (S_IFLNK | 0777) << 16);
    }
  }
  // After a failed close the archive is still open and must be discarded to release it.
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
  // Sorted, so whole trees compare with EXPECT_EQ whatever the listing order.
  std::ranges::sort(names);
  return names;
}

// Each test gets its own temporary root with an empty `tmp` below it as the parent for installer
// folders, so fs::is_empty(parent_) proves nothing was left behind.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = root_.path() / "tmp";
    fs::create_directories(parent_);
  }
  // The one folder the updater made in parent_, or none.
  std::optional<fs::path> made_folder() const {
    // Returns the only entry of parent_. An empty parent or a second entry gives nullopt.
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
  // Only three of the four PK signatures count as an archive, and the MSI header must be complete.
  // Its first four bytes alone, "\x7fEL", a lone "M", a shell script and empty input are all
  // refused with kInvalidFormat.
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
  auto prepared = prepare_installer(bytes_of(kElf), {parent_}, kAnnounced);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  // Whatever name the download had, the program gets the fixed name orvelle inside a new folder
  // placed directly in the given parent.
  EXPECT_EQ(prepared->program, prepared->folder.path() / "orvelle");
  EXPECT_EQ(prepared->folder.path().parent_path(), parent_);
  EXPECT_TRUE(prepared->folder.path().filename().string().starts_with(".orvelle-update-"));
  EXPECT_EQ(read_file(prepared->program), kElf);
  // owner_all alone: the folder and the program can be read, written and run only by their owner.
  EXPECT_EQ(fs::status(prepared->folder.path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(prepared->program).permissions(), fs::perms::owner_all);
  const fs::path folder = prepared->folder.path();
  // Overwriting `prepared` with a failure destroys the held installer, which removes its folder
  // because keep() was not called.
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
  // Each Windows kind gets its own message, and parent_ stays empty.
  const Case cases[] = {{kSetupExe, kWindowsSetupProgram}, {kMsi, kWindowsMsiPackage}};
  for (const auto& c : cases) {
    auto prepared = prepare_installer(bytes_of(c.bytes), {parent_}, kAnnounced);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message, c.message);
    EXPECT_TRUE(fs::is_empty(parent_));
  }
}

// A parent that cannot take the folder (the program's own folder, say) gives way to the next.
TEST_F(Installer, TakesTheFirstParentThatCanHoldIt) {
  // The missing parent fails and the second is used. An error only comes when every parent fails,
  // as NoTemporaryFolderNoInstaller shows.
  auto prepared =
      prepare_installer(bytes_of(kElf), {root_.path() / "missing", parent_}, kAnnounced);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(prepared->folder.path().parent_path(), parent_);
}

TEST_F(Installer, KeptFolderStays) {
  auto prepared = prepare_installer(bytes_of(kElf), {parent_}, kAnnounced);
  ASSERT_TRUE(prepared.has_value());
  // keep() turns off the removal, so the program outlives the result that held it.
  prepared->folder.keep();
  const fs::path program = prepared->program;
  prepared = fail("dropped");
  EXPECT_TRUE(fs::exists(program));
}

TEST_F(Installer, UnknownBytesWriteNothing) {
  // A shell script is no known kind and fails with kInvalidFormat before any folder is made.
  auto prepared = prepare_installer(bytes_of("#!/bin/sh\nrm -rf ~\n"), {parent_}, kAnnounced);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message, kInvalidFormat);
  EXPECT_TRUE(fs::is_empty(parent_));
}

// The program in an archive is the entry named orvelle, at the top or under bin/, and only when
// it is a program this computer can start: a library or a file of another name listed first is
// never taken for it.
TEST_F(Installer, TheProgramOfAnArchiveIsTheEntryNamedOrvelle) {
  const std::string other_machine = make_elf("0.2.0", ET_EXEC, false, EM_S390);
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::optional<std::string> program;  // none: refused with `error`
    std::string error;
  };
  const std::string at_top = make_elf("0.2.0", ET_EXEC, false);
  // In the first case only bin/orvelle matches: a directory entry, a setup program and a valid
  // program under another name are passed over. The second shows that a top-level orvelle wins
  // over bin/orvelle even when listed later. The third shows that the chosen entry is checked and
  // refused without falling back to bin/orvelle. Names match exactly, so usr/bin/orvelle and
  // Orvelle are never taken.
  const Case cases[] = {
      {"a library listed first",
       {{"lib/libz.so.1", kLibrary},
        {"docs/readme.txt", "read me"},
        {"bin/", ""},
        {"bin/Orvelle_0.2.0_x64-setup.exe", kSetupExe},
        {"bin/orvelle.txt", at_top},
        {"bin/orvelle", kElf}},
       kElf},
      {"at the top before bin/", {{"bin/orvelle", kElf}, {"orvelle", at_top}}, at_top},
      {"a library named orvelle",
       {{"orvelle", kLibrary}, {"bin/orvelle", kElf}},
       std::nullopt,
       "the update can't run on this computer: it is a shared library, not a program"},
      {"a program for another machine",
       {{"bin/orvelle", other_machine}},
       std::nullopt,
       "the update can't run on this computer: it is a program for another kind of computer"},
      {"programs under other names only",
       {{"bin/orvelle.txt", kElf}, {"usr/bin/orvelle", kElf}, {"Orvelle", kElf}},
       std::nullopt,
       kNotInArchive},
  };
  for (const auto& c : cases) {
    const auto archive = make_zip(root_.path(), c.entries);
    ASSERT_FALSE(archive.empty()) << c.what;
    auto prepared = prepare_installer(bytes_of(archive), {parent_}, kAnnounced);
    if (!c.program) {
      ASSERT_FALSE(prepared.has_value()) << c.what;
      EXPECT_EQ(prepared.error().message, c.error) << c.what;
      EXPECT_TRUE(fs::is_empty(parent_)) << c.what;
      continue;
    }
    ASSERT_TRUE(prepared.has_value()) << c.what << ": " << prepared.error().message;
    EXPECT_EQ(read_file(prepared->program), *c.program) << c.what;
    // Only the new folder and the program in it appear under parent_, so no other entry was
    // unpacked.
    EXPECT_EQ(tree(parent_),
              (std::vector<std::string>{prepared->folder.path().filename().string(),
                                        prepared->folder.path().filename().string() + "/orvelle"}))
        << c.what;
  }
}

// A download is only what it is announced as: a program this computer can start (a position-
// independent one with its interpreter, or a fixed-address one), of the announced version by its
// own note. Anything else is refused before anything is written.
TEST_F(Installer, TheProgramMustRunHereAndBeTheAnnouncedVersion) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> error;  // none: accepted
  };
  // The announced version must equal the version in the program's own note, so an older release
  // offered as this one is refused.
  const std::string replay_error =
      "the update's program is version 0.1.0 but the update endpoint announced version 0.2.0. The "
      "endpoint response may have been tampered with to force installing a different release.";
  // ET_EXEC without an interpreter is accepted as fixed-address, ET_DYN without one is a library,
  // and ET_REL is no program. A note saying "latest" gets the same mismatch message as an older
  // version, not a format error. The 20-byte cut still begins with the ELF magic but ends before
  // the header does.
  const Case cases[] = {
      {"a position-independent program", kElf, std::nullopt},
      {"a fixed-address program", make_elf("0.2.0", ET_EXEC, false), std::nullopt},
      {"an older release announced as this one", make_elf("0.1.0"), replay_error},
      {"a program without a version", make_elf(""),
       "the update's program does not say which version it is"},
      {"a version that is not one", make_elf("latest"),
       "the update's program is version latest but the update endpoint announced version 0.2.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"a shared library", kLibrary,
       "the update can't run on this computer: it is a shared library, not a program"},
      {"an object file", make_elf("0.2.0", ET_REL, false),
       "the update can't run on this computer: it is not an executable program"},
      {"a program for another machine", make_elf("0.2.0", ET_DYN, true, EM_S390),
       "the update can't run on this computer: it is a program for another kind of computer"},
      {"a header cut short", kElf.substr(0, 20),
       "the update can't run on this computer: its ELF header is cut short"},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_installer(bytes_of(c.bytes), {parent_}, kAnnounced);
    if (!c.error) {
      ASSERT_TRUE(prepared.has_value()) << c.what << ": " << prepared.error().message;
      continue;
    }
    ASSERT_FALSE(prepared.has_value()) << c.what;
    EXPECT_EQ(prepared.error().message, *c.error) << c.what;
    EXPECT_TRUE(fs::is_empty(parent_)) << c.what;
  }
}

TEST_F(Installer, ArchiveEntryNamesNeverBecomePaths) {
  // The entry names aim outside the folder, one through .. and one absolute. Only the plain
  // "orvelle" entry may be written.
  const fs::path victim = root_.path() / "evil";
  const auto archive =
      make_zip(root_.path(), {{"../../evil", kElf}, {"/tmp/evil2", kElf}, {"orvelle", kElf}});
  ASSERT_FALSE(archive.empty());
  // Removing the archive first leaves exactly tmp, the new folder and the program below root_, so
  // any file written under the other names would raise the count.
  fs::remove(root_.path() / "archive.zip");
  auto prepared = prepare_installer(bytes_of(archive), {parent_}, kAnnounced);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(prepared->program.parent_path(), prepared->folder.path());
  EXPECT_EQ(read_file(prepared->program), kElf);
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_EQ(tree(root_.path()).size(), 3u) << "tmp, the new folder and the program in it";
}

TEST_F(Installer, SymlinkEntriesAreNeverUsed) {
  // A symbolic link named orvelle counts as no entry at all, so the archive has no program and the
  // folder made for it is removed.
  const auto archive = make_zip(root_.path(), {{"orvelle", kElf, true}});
  ASSERT_FALSE(archive.empty());
  auto prepared = prepare_installer(bytes_of(archive), {parent_}, kAnnounced);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message, kNotInArchive);
  EXPECT_TRUE(fs::is_empty(parent_)) << "the folder of a failed hand-over is removed";
}

TEST_F(Installer, ThousandsOfEntriesAreSearchedNotUnpacked) {
  std::vector<Entry> entries;
  // 5000 decoy entries come before bin/orvelle. The count of two paths under parent_ shows none of
  // them was written.
  for (int i = 0; i < 5000; ++i)
    entries.push_back({"junk/" + std::to_string(i) + ".txt", "x"});
  entries.push_back({"bin/orvelle", kElf});
  const auto archive = make_zip(root_.path(), entries);
  ASSERT_FALSE(archive.empty());
  auto prepared = prepare_installer(bytes_of(archive), {parent_}, kAnnounced);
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
  // An ELF magic cut to three bytes inside the archive is reported as not an ELF file. A ZIP
  // signature followed by text passes installer_kind but fails to open, with the message "Not a
  // zip archive".
  const Case cases[] = {
      {make_zip(root_.path(), {{"readme.txt", "no installer"}, {"setup.exe", kSetupExe}}),
       kNotInArchive},
      {make_zip(root_.path(), {{"orvelle",
                                "\x7f"
                                "EL"}}),
       "the update can't run on this computer: it is not a program (not an ELF file)"},
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), kNotInArchive},  // empty archive
      {std::string("PK\x03\x04", 4) + "not really a zip archive", "Not a zip archive"},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_installer(bytes_of(c.bytes), {parent_}, kAnnounced);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message, c.message);
    EXPECT_TRUE(fs::is_empty(parent_));
  }
}

TEST_F(Installer, NoTemporaryFolderNoInstaller) {
  // When the only parent does not exist, the dedicated kNoTempFolder message is returned rather
  // than a system error.
  auto prepared = prepare_installer(bytes_of(kElf), {root_.path() / "missing"}, kAnnounced);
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
  // Each failure comes back as the system's own text for the failed start: no such file, a file
  // marked runnable that the system cannot run, and a file without run permission.
  const Case cases[] = {{root_.path() / "missing", "No such file or directory"},
                        {root_.path() / "windows.exe", "Exec format error"},
                        {root_.path() / "not-executable", "Permission denied"}};
  for (const auto& c : cases) {
    auto started =
        start_new_program(c.program, update_arguments("/home/someone/.local/bin/orvelle"));
    ASSERT_FALSE(started.has_value()) << c.program;
    EXPECT_EQ(started.error().message, c.message);
  }
}

// The hand-over with real processes: the old program goes on only once the new one has said it
// holds the hand-over; a new program that ends first, refuses or stays silent is reported with
// what it said or how it ended, and a hand-over dropped without commit() tells it to leave.
class HandOver : public ::testing::Test {
 protected:
  // Runs `script` with sh as the new program.
  Result<NewProgram> start(const std::string& script,
                           std::chrono::milliseconds wait = kHandOverWait) {
    // The script speaks the hand-over on descriptor 3: it writes "ready" to take over, or
    // "refused: " and a reason to refuse, and reads the answer from the same descriptor.
    return start_new_program("/bin/sh", {"-c", script}, wait);
  }
  TempDir root_;
};

TEST_F(HandOver, ANewProgramThatDoesNotTakeOverIsReported) {
  struct Case {
    const char* what;
    std::string script;
    std::string error;
  };
  // An early end reports the exit code or the signal's name, followed after a colon by what the
  // program wrote to stderr. A refusal reports only the text after "refused: ".
  const Case cases[] = {
      {"a missing library",
       "echo 'orvelle: error while loading shared libraries: libmissing.so.1: cannot open shared "
       "object file: No such file or directory' >&2; exit 127",
       "the new version ended before it took over (exit code 127): orvelle: error while loading "
       "shared libraries: libmissing.so.1: cannot open shared object file: No such file or "
       "directory"},
      {"a crash at start", "kill -SEGV $$",
       "the new version ended before it took over (Segmentation fault)"},
      {"an end without a word", "exit 0",
       "the new version ended before it took over (exit code 0)"},
      {"a refusal", "printf 'refused: /a/orvelle is not a program\\n' >&3; exit 1",
       "/a/orvelle is not a program"},
  };
  for (const auto& c : cases) {
    auto started = start(c.script);
    ASSERT_FALSE(started.has_value()) << c.what;
    EXPECT_EQ(started.error().message, c.error) << c.what;
  }
}

// Silent, or gone quiet with its end of the hand-over closed: killed at the deadline.
TEST_F(HandOver, ASilentNewProgramIsEndedAtTheDeadline) {
  // Closing descriptor 3 without a word does not count as an end: the program is still ended only
  // at the deadline, and the message gives the wait in seconds.
  for (const char* script : {"exec sleep 600", "exec 3>&-; exec sleep 600"}) {
    auto started = start(script, std::chrono::seconds(1));
    ASSERT_FALSE(started.has_value()) << script;
    EXPECT_EQ(started.error().message, "the new version did not take over in time (1 s)") << script;
  }
}

TEST_F(HandOver, OnlyACommittedHandOverLetsTheNewProgramGoAhead) {
  // A new FIFO for each program: once one writer has closed it, a reader would see its end at
  // once.
  int made = 0;
  struct Answer {
    fs::path fifo;
    int reader;
  };
  const auto listen = [&]() -> Answer {
    const fs::path fifo = root_.path() / ("answer-" + std::to_string(++made));
    if (::mkfifo(fifo.c_str(), 0600) != 0) return {fifo, -1};
    // O_NONBLOCK lets this open return before any writer exists. Without it, opening a FIFO for
    // reading blocks until a writer opens it.
    return {fifo, ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  };
  // Says it is ready, then writes what it was told (or "gone" at the end of the socket).
  const auto script = [](const Answer& answer) {
    // After "ready" the script reads one line back. A closed end makes `read` fail, and then it
    // writes "gone".
    return "printf 'ready\\n' >&3; if read told <&3; then echo \"$told\"; else echo gone; fi >'" +
           answer.fifo.string() + "'";
  };
  const auto told = [](const Answer& answer) -> std::string {
    // Waits up to 60 seconds for the script's line, reads at most 64 bytes, and returns an empty
    // string if nothing came.
    pollfd ready{.fd = answer.reader, .events = POLLIN, .revents = 0};
    std::string line(64, '\0');
    const ssize_t got =
        ::poll(&ready, 1, 60'000) == 1 ? ::read(answer.reader, line.data(), line.size()) : 0;
    ::close(answer.reader);
    line.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return line;
  };

  const Answer first = listen();
  ASSERT_GE(first.reader, 0);
  {
    // The block ends before told() runs, so `dropped` is destroyed without commit() and the script
    // must find its descriptor closed.
    auto dropped = start(script(first));
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
  }
  EXPECT_EQ(told(first), "gone\n");

  const Answer second = listen();
  ASSERT_GE(second.reader, 0);
  auto committed = start(script(second));
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
  // commit() sends "go" to the waiting script, which echoes it into the second FIFO.
  ASSERT_TRUE(committed->commit().has_value());
  EXPECT_EQ(told(second), "go\n");
}

}  // namespace
}  // namespace orvelle::updates
