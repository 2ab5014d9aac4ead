// The downloaded installer, once its signature has been verified: its kind (told by its first
// bytes), a private temporary folder it is written to (an archive is searched for the
// installer inside, and only that one file is unpacked), and its start as a detached process.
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
  Executable,    // ELF, as an AppImage is
};

inline constexpr char kInvalidFormat[] = "invalid updater binary format";
inline constexpr char kNotInArchive[] = "binary for the current target not found in the archive";
inline constexpr char kNoTempFolder[] = "failed to create temporary directory";

// The largest installer downloaded or unpacked from an archive.
inline constexpr std::uint64_t kMaxInstallerBytes = 512ull << 20;

Result<InstallerKind> installer_kind(std::span<const unsigned char> bytes);

// A new folder only this user can enter; removed with everything in it unless kept.
class TempFolder {
 public:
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

// Writes the installer into a new folder under `temp_parent`: the file itself, or the first
// setup program (.exe), MSI package (.msi) or AppImage (.AppImage) of an archive. Archive entry
// names never become paths: the file gets a fixed name.
Result<PreparedInstaller> prepare_installer(std::span<const unsigned char> bytes,
                                            const std::filesystem::path& temp_parent);

// Starts `program` with `args` in a session of its own, with no shell in between, standard
// input from /dev/null and the rest of the environment inherited. A failure gives the
// operating system's message.
Result<> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The arguments a setup program is started with: passive mode, as an update.
inline const std::vector<std::string> kSetupArguments = {"/P", "/UPDATE"};

}  // namespace orvelle::updates
