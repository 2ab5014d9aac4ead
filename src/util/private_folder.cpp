#include "util/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace orvelle {

Result<std::filesystem::path> private_folder(const std::filesystem::path& path) {
  std::error_code ignored;  // a missing parent shows in mkdir's failure below
  std::filesystem::create_directories(path.parent_path(), ignored);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("couldn't create " + path.string() + ": " + std::strerror(errno));
  }
  // lstat: a link planted by someone else must not lead us into their folder.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return fail("couldn't inspect " + path.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) return fail(path.string() + " is not a folder");
  if (info.st_uid != ::geteuid()) return fail(path.string() + " belongs to another user");
  if ((info.st_mode & 077) != 0) return fail(path.string() + " is open to other users");
  return path;
}

}  // namespace orvelle
