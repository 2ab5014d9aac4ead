// The program's own file and its replacement by an update.
//
// The old program checks before it offers an update that it may replace its file; the new
// program, started from its download folder as `<download> --update <installed program>`, checks
// that target, says over the hand-over socket that it holds the hand-over, and once the old one
// answers that it ends, waits until it has ended, puts its own bytes in the installed program's
// place in one step (a file written beside it, flushed, then renamed over it; the permission
// bits kept), removes its download and lets the installed program run. A failure from there on
// is handed to that program in kFailedUpdateVariable, which it reports once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace orvelle::updates {

inline constexpr char kUpdateOption[] = "--update";
// Set, for the installed program started after a failed replacement, to the reason.
inline constexpr char kFailedUpdateVariable[] = "ORVELLE_UPDATE_FAILED";
// How long the new program waits for the old one to end.
inline constexpr std::chrono::seconds kOldInstanceWait{60};

// Whether `self` is a program the updater downloaded: its fixed name in a folder of the
// updater's naming.
bool is_download(const std::filesystem::path& self);

// The installed program an update start names (`--update <path>`, the only arguments) when the
// running program `self` is an update download; none for any other start, so that an installed
// program given `--update <path>` starts as usual and touches no file.
std::optional<std::filesystem::path> update_target(std::span<const std::string> args,
                                                   const std::filesystem::path& self);

// Whether `target` is what an update download `self` may replace: an absolute path to an
// existing regular file holding a program this computer can start, in the folder that holds the
// download's folder, or the download's folder lies in `cache` (the user's cache folder). The
// error says why not.
Result<> check_update_target(const std::filesystem::path& self, const std::filesystem::path& target,
                             const std::optional<std::filesystem::path>& cache);

// The new program's end of the hand-over (updates/installer.h), when it was given one.
class HandOverPeer {
 public:
  static std::optional<HandOverPeer> inherited();
  HandOverPeer(HandOverPeer&& other) noexcept;
  HandOverPeer& operator=(HandOverPeer&&) = delete;
  ~HandOverPeer();

  // Tells the old program why this one does not take over.
  void refuse(const std::string& reason);
  // Says that this program holds the hand-over and waits for the old one's answer: true once it
  // ends; false when it does not (a Quit came first, or it is gone).
  bool take();

 private:
  explicit HandOverPeer(int fd) : fd_(fd) {}
  int fd_;
};

// Removes, from `program`'s folder and from `cache`, the update downloads (kDownloadFolderPrefix
// folders) and the half-written replacements of `program` (".<name>.<pid>-<n>") that a killed or
// failed update left behind, except those of a program still running from a download.
void sweep_leftovers(const std::filesystem::path& program,
                     const std::optional<std::filesystem::path>& cache);

// Whether this program may put a new file in `program`'s place; the error says why not.
Result<> check_replaceable(const std::filesystem::path& program);

// The new program's part: `wait_for_old` (which waits, bounded, until the old instance has
// ended), then `target` replaced by the bytes of `self`. Only an update download does this (any
// other `self` is refused and left alone); it and its download folder are removed whatever
// happens.
Result<> install_self(const std::filesystem::path& self, const std::filesystem::path& target,
                      const std::function<Result<>()>& wait_for_old);

}  // namespace orvelle::updates
