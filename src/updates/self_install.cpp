/*
 * Implements the new program's side of a self-update and the housekeeping around it. update_target
 * and check_update_target decide whether a started download may replace a named installed program;
 * HandOverPeer talks to the old program over the socket inherited at kHandOverDescriptor;
 * install_self waits for the old program, writes the download's bytes over the target through
 * replace_file and removes the download. sweep_leftovers and check_replaceable serve the installed
 * program, and both sweeping and target checks lean on /proc and canonical paths.
 */
#include "updates/self_install.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "updates/elf.h"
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

// The first bytes of a file: enough for its ELF header and program headers.
std::string read_head(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // At most the first 64 KiB are read; for a shorter file gcount trims head to the bytes actually
  // read.
  std::string head(64 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// The files every running program was started from, as far as this user may see them.
std::vector<std::string> running_programs() {
  std::vector<std::string> programs;
  std::error_code error;
  // Entries without a readable exe link, such as non-process files or other users' processes, are
  // skipped; if /proc cannot be opened the list is empty.
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code unreadable;
    auto exe = fs::read_symlink(entry.path() / "exe", unreadable);
    if (!unreadable) programs.push_back(exe.string());
  }
  return programs;
}

bool is_inside(std::string_view file, const fs::path& folder) {
  // The trailing slash keeps a sibling such as "/a/dl-x2" from counting as inside "/a/dl-x".
  const std::string prefix = folder.string() + "/";
  return file.starts_with(prefix);
}

// The process id in ".<name>.<pid>-<n>", replace_file's name for the file it writes; none for
// any other name.
std::optional<pid_t> writer_of(std::string_view file, std::string_view program_name) {
  // Example: for program_name "app", ".app.1234-7" gives pid 1234 (n is 7), while ".app.1234-" and
  // ".app.1234-7x" give none.
  const std::string head = "." + std::string(program_name) + ".";
  if (!file.starts_with(head)) return std::nullopt;
  file.remove_prefix(head.size());
  pid_t pid = 0;
  auto [end, error] = std::from_chars(file.data(), file.data() + file.size(), pid);
  if (error != std::errc() || end == file.data() || *end != '-' ||
      end + 1 == file.data() + file.size()) {
    return std::nullopt;
  }
  unsigned number = 0;
  auto [last, number_error] = std::from_chars(end + 1, file.data() + file.size(), number);
  if (number_error != std::errc() || last != file.data() + file.size()) return std::nullopt;
  return pid;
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

Result<> check_update_target(const fs::path& self, const fs::path& target,
                             const std::optional<fs::path>& cache) {
  if (!target.is_absolute()) {
    return fail("the program to update must be named by its absolute path, not " + target.string());
  }
  const auto refused = [&](const std::string& why) {
    return fail(target.string() + " can't be updated: " + why);
  };
  std::error_code error;
  // canonical resolves symlinks and "..", so the folder comparisons below use the real location,
  // and a missing target fails here with the OS message.
  const fs::path file = fs::canonical(target, error);
  if (error) return refused(error.message());
  if (!fs::is_regular_file(file, error)) return refused("it is not a regular file");
  const std::string head = read_head(file);
  // The ELF check sees only the head read above, so the target is judged by its first 64 KiB at
  // most.
  if (auto program = check_program_for_this_machine(
          {reinterpret_cast<const unsigned char*>(head.data()), head.size()});
      !program) {
    return refused(program.error().message);
  }
  // self lies at <downloads>/<download folder>/<program>, so its grandparent is the folder holding
  // the download folder. Example: self /opt/tool/<prefix>1/<name> accepts target /opt/tool/tool;
  // otherwise that folder must equal the canonical cache folder.
  const fs::path downloads = self.parent_path().parent_path();
  if (downloads == file.parent_path()) return {};
  if (cache) {
    const fs::path cache_folder = fs::canonical(*cache, error);
    if (!error && downloads == cache_folder) return {};
  }
  return refused("the update was not downloaded beside it or into the cache folder");
}

std::optional<HandOverPeer> HandOverPeer::inherited() {
  struct stat status;
  // Only a socket at that descriptor counts as a hand-over; a closed descriptor or any other kind
  // of file means an ordinary start.
  if (::fstat(kHandOverDescriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  // The installed program started at the end must not hold it.
  ::fcntl(kHandOverDescriptor, F_SETFD, FD_CLOEXEC);
  return HandOverPeer(kHandOverDescriptor);
}

HandOverPeer::HandOverPeer(HandOverPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HandOverPeer::~HandOverPeer() {
  if (fd_ >= 0) ::close(fd_);
}

void HandOverPeer::refuse(const std::string& reason) {
  std::string line = kHandOverRefused + reason;
  // Newlines are flattened so the reason goes out as one line, ended by the single newline
  // appended below.
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
}

bool HandOverPeer::take() {
  const std::string_view ready = kHandOverReady;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a failed or short send counts as not
  // taking over.
  if (::send(fd_, ready.data(), ready.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ready.size())) {
    return false;
  }
  // From here on what it writes goes where the old program's standard error went.
  struct stat status;
  // fstat only tests whether the descriptor is open; when it is not, standard error stays where it
  // was.
  if (::fstat(kStandardErrorDescriptor, &status) == 0) {
    ::dup2(kStandardErrorDescriptor, STDERR_FILENO);
    ::close(kStandardErrorDescriptor);
  }
  std::string answer;
  std::array<char, 64> chunk;
  // Reads until at least as many bytes as kHandOverGo have arrived; EINTR retries, while an error
  // or the peer closing (0 bytes) returns false. Only the prefix of what arrived is compared.
  while (answer.size() < std::string_view(kHandOverGo).size()) {
    const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    answer.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(std::exchange(fd_, -1));
  return answer.starts_with(kHandOverGo);
}

void sweep_leftovers(const fs::path& program, const std::optional<fs::path>& cache) {
  const auto running = running_programs();
  const auto held = [&](const fs::path& folder) {
    return std::ranges::any_of(running,
                               [&](const std::string& exe) { return is_inside(exe, folder); });
  };
  const auto sweep_downloads = [&](const fs::path& parent) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
      const std::string name = entry.path().filename().string();
      std::error_code ignored;
      // Symlinked entries are left alone, and so is any download folder that a running program was
      // started from.
      if (!name.starts_with(kDownloadFolderPrefix) || entry.is_symlink(ignored) ||
          !entry.is_directory(ignored) || held(entry.path())) {
        continue;
      }
      fs::remove_all(entry.path(), ignored);
    }
  };
  const fs::path folder = program.parent_path();
  sweep_downloads(folder);
  if (cache) sweep_downloads(*cache);

  // A half-written replacement is held while its writer, a program run from a download, lives.
  const std::string program_name = program.filename().string();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto writer = writer_of(entry.path().filename().string(), program_name);
    std::error_code ignored;
    if (!writer || !entry.is_regular_file(ignored)) continue;
    // This process's own half-written files are removed; another writer's are kept only while
    // /proc shows it running from a download folder, so a file whose writer has ended, or cannot
    // be looked up, is removed.
    if (*writer != ::getpid()) {
      const auto exe = fs::read_symlink("/proc/" + std::to_string(*writer) + "/exe", ignored);
      if (!ignored && exe.parent_path().filename().string().starts_with(kDownloadFolderPrefix)) {
        continue;
      }
    }
    fs::remove(entry.path(), ignored);
  }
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
  // W_OK and X_OK on the folder let a new file be created there and renamed; W_OK on the file is
  // checked next. errno from access gives the OS reason.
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
  // The immediately invoked lambda gathers every outcome into one result so that remove_download
  // below runs whether installing succeeded or failed.
  auto installed = [&]() -> Result<> {
    if (!fs::is_regular_file(target, error)) {
      return fail("there is no program at " + target.string() + " to update");
    }
    // The target is replaced only after wait_for_old succeeds; its error is returned unchanged.
    if (auto ended = wait_for_old(); !ended) return ended;
    auto bytes = read_whole(self);
    if (!bytes) return std::unexpected(bytes.error());
    return replace_file(target, *bytes);
  }();
  remove_download(self);
  return installed;
}

}  // namespace orvelle::updates
