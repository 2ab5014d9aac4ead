// The program's own file and its replacement by an update.
//
// The old program checks before it offers an update that it may replace its file; the new
// program, started from its download folder as `<download> --update <installed program>`, waits
// until the old one has ended, puts its own bytes in the installed program's place in one step
// (a file written beside it, flushed, then renamed over it; the mode kept), removes its download
// and lets the installed program run.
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

// Whether this program may put a new file in `program`'s place; the error says why not.
Result<> check_replaceable(const std::filesystem::path& program);

// The new program's part: `wait_for_old` (which waits, bounded, until the old instance has
// ended), then `target` replaced by the bytes of `self`. Only an update download does this (any
// other `self` is refused and left alone); it and its download folder are removed whatever
// happens.
Result<> install_self(const std::filesystem::path& self, const std::filesystem::path& target,
                      const std::function<Result<>()>& wait_for_old);

}  // namespace orvelle::updates
