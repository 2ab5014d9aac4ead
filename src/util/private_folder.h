// A folder only this user can reach, for files kept in a place other users share (the system's
// temporary folder).
#pragma once

#include <filesystem>

#include "util/result.h"

namespace orvelle {

// Makes `path` with mode 0700 when it is missing (and its parents as usual). Refuses a folder that
// is a link, belongs to another user or is open to other users: someone else could then read
// what is kept there or swap its files for links of theirs.
Result<std::filesystem::path> private_folder(const std::filesystem::path& path);

}  // namespace orvelle
