#include "updates/self_install.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "updates/installer.h"
#include "util/replace_file.h"

namespace orvelle::updates {

namespace fs = std::filesystem;

namespace {

std::string os_message(int error) {
  return std::system_category().message(error);
}

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return fail("couldn't read " + path.string());
  return bytes;
}

void remove_download(const fs::path& self) {
  std::error_code ignored;
  fs::remove(self, ignored);
  // The folder holds nothing else the updater wrote; anything else in it keeps it.
  fs::remove(self.parent_path(), ignored);
}

}  // namespace

bool is_download(const fs::path& self) {
  return self.filename() == kDownloadedProgramName &&
         self.parent_path().filename().string().starts_with(kDownloadFolderPrefix);
}

std::optional<fs::path> update_target(std::span<const std::string> args, const fs::path& self) {
  if (args.size() != 2 || args[0] != kUpdateOption || args[1].empty()) return std::nullopt;
  // Anything else would write itself over, and then run, whatever path it was given.
  if (!is_download(self)) return std::nullopt;
  return fs::path(args[1]);
}

Result<> check_replaceable(const fs::path& program) {
  std::error_code error;
  const fs::path file = fs::canonical(program, error);
  if (error) return fail(program.string() + " can't be replaced: " + error.message());
  if (!fs::is_regular_file(file, error)) {
    return fail(program.string() + " can't be replaced: it is not a regular file");
  }
  // A new file is written beside it and renamed over it: the folder must take both.
  const fs::path folder = file.parent_path();
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return fail(program.string() + " can't be replaced: " + os_message(errno));
  }
  if (::access(file.c_str(), W_OK) != 0) {
    return fail(program.string() + " can't be replaced: " + os_message(errno));
  }
  return {};
}

Result<> install_self(const fs::path& self, const fs::path& target,
                      const std::function<Result<>()>& wait_for_old) {
  // A program started with --update from anywhere else is left where it is, and so is `target`.
  if (!is_download(self)) return fail(self.string() + " is not an update download");
  std::error_code error;
  auto installed = [&]() -> Result<> {
    if (!fs::is_regular_file(target, error)) {
      return fail("there is no program at " + target.string() + " to update");
    }
    if (auto ended = wait_for_old(); !ended) return ended;
    auto bytes = read_whole(self);
    if (!bytes) return std::unexpected(bytes.error());
    return replace_file(target, *bytes);
  }();
  remove_download(self);
  return installed;
}

}  // namespace orvelle::updates
