// The downloaded update, once its signature has been verified: its kind (told by its first
// bytes), a private folder it is written to (an archive is searched for the program inside, and
// only that one file is unpacked), and its start as a detached process.
//
// On Linux the update is the new program file itself (an ELF executable), alone or in a ZIP
// archive. It is started as `<download> --update <installed program>` with one end of a socket
// as descriptor 3 (kHandOverDescriptor): it says there that it runs and holds the hand-over,
// this program answers that it ends now, and only then does the new one wait until this
// instance has ended, put itself in the installed program's place and run from there. A new
// program that cannot start (a missing library, a crash) is found out before this one ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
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

// The names the program may have in an archive, in the order they are looked for.
inline constexpr const char* kArchiveProgramNames[] = {"orvelle", "bin/orvelle"};

// The new program's descriptors: 3 is its end of the hand-over socket, 4 is the standard error
// it writes to once it holds the hand-over (until then its standard error comes back to this
// program, which shows the last of it when the new program ends without taking over).
inline constexpr int kHandOverDescriptor = 3;
inline constexpr int kStandardErrorDescriptor = 4;
// What the new program sends: kHandOverReady, or kHandOverRefused followed by its reason and a
// line break. What this program answers once it ends: kHandOverGo.
inline constexpr char kHandOverReady[] = "ready\n";
inline constexpr char kHandOverRefused[] = "refused: ";
inline constexpr char kHandOverGo[] = "go\n";
// How long the new program may take to say that it holds the hand-over.
inline constexpr std::chrono::seconds kHandOverWait{60};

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

// Writes the program into a new folder under the first of `parents` where it can be written:
// the file itself, or the archive's entry named as kArchiveProgramNames says. It must be an
// executable this computer can start, and its own version (its note, updates/elf.h) must be
// `announced`; anything else is refused with a message before anything is written, and so are
// Windows setup programs and MSI packages. Archive entry names never become paths: the file
// gets a fixed name.
Result<PreparedInstaller> prepare_installer(std::span<const unsigned char> bytes,
                                            const std::vector<std::filesystem::path>& parents,
                                            std::string_view announced);

// A started new program that has said it holds the hand-over. Dropped without commit(), it is
// told so (its socket closes), leaves without touching anything, and is waited for.
class NewProgram {
 public:
  NewProgram(NewProgram&& other) noexcept;
  NewProgram& operator=(NewProgram&&) = delete;
  NewProgram(const NewProgram&) = delete;
  ~NewProgram();

  // Tells the new program that this one ends now; it then waits for this one's end and takes
  // its place. Fails when it has gone away in between.
  Result<> commit();

 private:
  NewProgram(pid_t pid, int pidfd, int socket) : pid_(pid), pidfd_(pidfd), socket_(socket) {}
  friend Result<NewProgram> start_new_program(const std::filesystem::path&,
                                              const std::vector<std::string>&,
                                              std::chrono::milliseconds);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int socket_ = -1;
};

// Starts `program` with `args` in a session of its own, with no shell in between, standard
// input from /dev/null, standard output inherited, the descriptors above, no other descriptor of
// this process and the environment inherited; then waits, at most `wait`, until it says it
// holds the hand-over. Fails with the operating system's message when it cannot be started, with
// its own reason when it refuses, and with what it wrote on standard error (or how it ended)
// when it ends, or does not answer in time (then it is killed), before that.
Result<NewProgram> start_new_program(const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds wait = kHandOverWait);

// The arguments the downloaded program is started with.
std::vector<std::string> update_arguments(const std::filesystem::path& installed_program);

}  // namespace orvelle::updates
