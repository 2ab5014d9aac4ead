// The downloaded update, once its signature has been verified: its kind (told by its first
// bytes), a private folder it is written to (an archive is searched for the program inside, and
// only that one file is unpacked), and its start as a detached process.
//
// On Linux the update is the new program file itself (an ELF executable), alone or in a ZIP
// archive. It is started as `<download> --update <installed program>`: it waits until this
// instance has ended, puts itself in the installed program's place and runs from there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace orvelle::updates {

enum class InstallerKind {
  Archive,       // ZIP: "PK" 3 4, "PK" 5 6 or "PK" 7 8
  SetupProgram,  // "MZ"
  MsiPackage,    // D0 CF 11 E0 A1 B1 1A E1
  Executable,    // ELF: the program itself
};

inline constexpr char kInvalidFormat[] = "invalid updater binary format";
inline constexpr char kNotInArchive[] = "binary for the current target not found in the archive";
inline constexpr char kNoTempFolder[] = "failed to create temporary directory";
inline constexpr char kWindowsSetupProgram[] =
    "the update is a Windows setup program (.exe), which can't run on Linux";
inline constexpr char kWindowsMsiPackage[] =
    "the update is a Windows installer package (.msi), which can't run on Linux";

// The name the downloaded program is written under, in a folder whose name begins with
// kDownloadFolderPrefix (hidden, since it may lie beside the installed program).
inline constexpr char kDownloadedProgramName[] = "orvelle";
inline constexpr char kDownloadFolderPrefix[] = ".orvelle-update-";

// The largest installer downloaded or unpacked from an archive.
inline constexpr std::uint64_t kMaxInstallerBytes = 512ull << 20;

Result<InstallerKind> installer_kind(std::span<const unsigned char> bytes);

// A new folder only this user can enter; removed with everything in it unless kept.
class TempFolder {
 public:
  // Named kDownloadFolderPrefix and six random characters.
  static Result<TempFolder> create(const std::filesystem::path& parent);
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Leaves the folder in place (the installer started from it still needs it).
  void keep() { kept_ = true; }

 private:
  TempFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

struct PreparedInstaller {
  TempFolder folder;
  std::filesystem::path program;  // inside `folder`
};

// Writes the program into a new folder under the first of `parents` where one can be made: the
// file itself, or the first entry of an archive whose content is an ELF program. Windows setup
// programs and MSI packages are refused before anything is written. Archive entry names never
// become paths: the file gets a fixed name.
Result<PreparedInstaller> prepare_installer(std::span<const unsigned char> bytes,
                                            const std::vector<std::filesystem::path>& parents);

// Starts `program` with `args` in a session of its own, with no shell in between, standard
// input from /dev/null, standard output and error inherited, no other descriptor of this
// process, and the environment inherited. A failure gives the operating system's message.
Result<> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The arguments the downloaded program is started with.
std::vector<std::string> update_arguments(const std::filesystem::path& installed_program);

}  // namespace orvelle::updates
