// Replacing the whole content of a file so that, at every moment, it holds either its old or its
// new content, never a part of either, whatever fails or stops the process on the way.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace orvelle {

// The last step of a replacement: puts the written file `from` in the place of `to` at once.
using RenameFile = std::function<std::error_code(const std::filesystem::path& from,
                                                 const std::filesystem::path& to)>;

// rename(2), atomic within one file system.
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` to a new file in the folder of `path`, flushes it to disk, then `rename`s it over
// `path`. A link at `path` stays a link: the file it points to is the one replaced. The new file
// is private while it is written; then it gets the replaced file's read, write and run bits (no
// set-user-ID or set-group-ID), or for a new file the default mode. On failure the old file is left
// as it was and the new one is removed. Any thread; two replacements of one path at a time are not
// supported.
Result<> replace_file(const std::filesystem::path& path, std::string_view bytes,
                      const RenameFile& rename = rename_file);

}  // namespace orvelle
