#include "util/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "util/c_handle.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;

// The standard library's functions may not be named by address; a lambda calls it instead.
using File = Handle<std::FILE, [](std::FILE* file) { std::fclose(file); }>;

std::error_code last_error() {
  return {errno, std::system_category()};
}

// A link is followed, so that a file kept elsewhere and linked here stays where it is.
fs::path file_behind(const fs::path& path) {
  std::error_code error;
  if (!fs::is_symlink(path, error)) return path;
  fs::path target = fs::canonical(path, error);
  return error ? path : target;
}

// A new file in the folder of `path` under a name no other file has, readable and writable by
// this user only until it is complete. Hidden, so that nobody takes it for the file itself; the
// process id keeps two processes apart.
File create_beside(const fs::path& path, fs::path& created) {
  static std::atomic<unsigned> next_number{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    created =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                              "-" + std::to_string(next_number++));
    // O_EXCL fails when the name is taken (a leftover of a process that died).
    const int fd =
        ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      File file(::fdopen(fd, "w"));
      if (!file) ::close(fd);
      return file;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// The mode a new file gets: read and write for all, less this process's umask (read from the
// kernel: setting it to learn it would change it for every thread meanwhile).
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
    }
  }
  return 0644;
}

// The rename lasts across a power cut only once the folder is on disk as well. The content is
// safe without it (the old file or the new one), so a failure changes nothing.
void flush_folder(const fs::path& folder) {
  // Opening a folder for reading is allowed, and gives a descriptor fsync accepts.
  File handle(std::fopen(folder.empty() ? "." : folder.c_str(), "re"));
  if (handle) ::fsync(::fileno(handle.get()));
}

}  // namespace

std::error_code rename_file(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  return error;
}

Result<> replace_file(const fs::path& path, std::string_view bytes, const RenameFile& rename) {
  const auto failed = [&](std::error_code error) {
    return fail("couldn't write " + path.string() + ": " + error.message());
  };
  const fs::path target = file_behind(path);
  fs::path temporary;
  File file = create_beside(target, temporary);
  if (!file) return failed(last_error());
  const auto give_up = [&](std::error_code error) {
    file.reset();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return failed(error);
  };

  if ((!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) ||
      std::fflush(file.get()) != 0) {
    return give_up(last_error());
  }
  // The final mode once the content is complete: a replaced file's read, write and run bits
  // (never its set-user-ID, set-group-ID or sticky bits), a new file's default.
  std::error_code error;
  const fs::file_status old = fs::status(target, error);
  const mode_t mode = !error && fs::is_regular_file(old)
                          ? static_cast<mode_t>(old.permissions() & fs::perms::all)
                          : new_file_mode();
  if (::fchmod(::fileno(file.get()), mode) != 0 || ::fsync(::fileno(file.get())) != 0) {
    return give_up(last_error());
  }
  if (std::fclose(file.release()) != 0) return give_up(last_error());
  if (const std::error_code renamed = rename(temporary, target)) return give_up(renamed);
  flush_folder(target.parent_path());
  return {};
}

}  // namespace orvelle
