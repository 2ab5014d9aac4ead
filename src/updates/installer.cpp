/*
 * Turns a verified download into a running replacement program. prepare_installer tells the
 * download's kind from its first bytes and takes the ELF program from it, unpacking one entry of a
 * ZIP archive in memory. It checks that the program runs here and carries the announced version,
 * then writes it under a fixed name into a fresh owner-only TempFolder. start_new_program spawns
 * that file with a socket at descriptor 3 and a pipe as its standard error, and waits for its
 * ready line. The NewProgram it returns must be committed for the child to go ahead; otherwise the
 * child is told to stop, waited for, and killed if it lingers.
 */
#include "updates/installer.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>

#include "updates/elf.h"
#include "updates/version.h"
#include "util/c_handle.h"

// Passed to posix_spawn so the new program inherits this process's environment unchanged.
extern char** environ;

namespace orvelle::updates {

namespace {

std::string os_message(int error) {
  // Turns an errno value into the operating system's text for it.
  return std::system_category().message(error);
}

bool starts_with(std::span<const unsigned char> bytes, std::initializer_list<unsigned char> head) {
  // Input shorter than the signature never matches, so an empty download matches no kind.
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

// A new owner-only file in the folder; the name is ours, never taken from outside.
class OutputFile {
 public:
  static Result<OutputFile> create(const TempFolder& folder, const char* name) {
    // O_EXCL refuses a name that already exists and O_NOFOLLOW refuses a symlink in its place;
    // S_IRWXU lets the owner run the file once it is written.
    const int fd =
        ::openat(folder.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
    if (fd < 0) return fail(os_message(errno));
    return OutputFile(fd, folder.path() / name);
  }
  OutputFile(OutputFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<> write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    // ::write may take fewer bytes than asked; the loop resumes after what went out and retries
    // EINTR, so success means every byte was written.
    while (size > 0) {
      const ssize_t written = ::write(fd_, bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return fail(os_message(errno));
      bytes += written;
      size -= static_cast<std::size_t>(written);
    }
    return {};
  }
  // Closed before it is started: a file still open for writing cannot be run.
  Result<std::filesystem::path> finish() {
    // fd_ is set to -1 first, so the destructor does not close the descriptor a second time.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(os_message(errno));
    return path_;
  }

 private:
  OutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

using ZipArchive = Handle<zip_t, zip_discard>;
using ZipSource = Handle<zip_source_t, zip_source_free>;
using ZipFile = Handle<zip_file_t, zip_fclose>;

std::string zip_message(zip_error_t& error) {
  // The message is copied into a std::string before zip_error_fini releases the error's storage.
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  return message;
}

bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // An entry whose attributes cannot be read is treated like a symlink, so it is skipped.
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return true;
  // Unix archives keep the file mode in the upper 16 bits of the external attributes.
  return system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
}

// The program's entry: the first of kArchiveProgramNames the archive holds as a file. Its
// content is judged afterwards; no other entry is ever taken for it.
struct ArchiveEntry {
  zip_uint64_t index;
  zip_uint64_t size;
};

// Names are tried in order, and a name whose entry is a symlink or has no known size falls through
// to the next: with "orvelle" a symlink and "bin/orvelle" a regular file, the second is chosen.
Result<ArchiveEntry> find_program_entry(zip_t* archive) {
  for (const char* name : kArchiveProgramNames) {
    const zip_int64_t found = zip_name_locate(archive, name, 0);
    if (found < 0) continue;
    const auto index = static_cast<zip_uint64_t>(found);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
        is_symlink_entry(archive, index)) {
      continue;
    }
    return ArchiveEntry{.index = index, .size = stat.size};
  }
  return fail(kNotInArchive);
}

Result<std::string> unpack_program(std::span<const unsigned char> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The last argument 0 tells libzip not to free `bytes`; the archive only reads the caller's
  // buffer, which outlives it here.
  ZipSource source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
  if (!source) return fail(zip_message(error));
  ZipArchive archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
  if (!archive) return fail(zip_message(error));
  // Only after a successful open does the archive own the source; on failure ZipSource still frees
  // it.
  source.release();  // the archive owns it now
  zip_error_fini(&error);

  const auto entry = find_program_entry(archive.get());
  if (!entry) return std::unexpected(entry.error());
  // kMaxInstallerBytes is 512 << 20 = 536870912 bytes, the 512 MiB in the message.
  if (entry->size > kMaxInstallerBytes) {
    return fail("the installer in the archive is larger than 512 MiB");
  }
  ZipFile input(zip_fopen_index(archive.get(), entry->index, 0));
  if (!input) return fail(zip_strerror(archive.get()));
  // The stored size is what was checked against the limit; an entry that lies about it stops.
  std::string program(static_cast<std::size_t>(entry->size) + 1, '\0');
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t read = zip_fread(input.get(), program.data() + total, program.size() - total);
    if (read < 0) return fail(zip_file_strerror(input.get()));
    if (read == 0) break;
    total += static_cast<zip_uint64_t>(read);
    if (total > entry->size) return fail("an archive entry is longer than its stated size");
  }
  // Trims the spare byte, and any shortfall if the entry gave less than it stated.
  program.resize(static_cast<std::size_t>(total));
  return program;
}

std::span<const unsigned char> as_bytes(std::string_view text) {
  // A view over the string's own bytes; it is valid only while `text` lives.
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The program's own version must be the announced one: a signed older release offered as a newer
// one would otherwise be installed, and then offered again.
Result<> check_program(std::span<const unsigned char> program, std::string_view announced) {
  if (auto runs = check_program_for_this_machine(program); !runs) {
    return fail("the update can't run on this computer: " + runs.error().message);
  }
  const auto version = program_version(program);
  if (!version) return fail("the update's program does not say which version it is");
  const auto own = parse_version(*version);
  const auto expected = parse_version(announced);
  // A version that fails to parse counts as a mismatch, on either side.
  if (!own || !expected || !(*own == *expected)) {
    return fail("the update's program is version " + *version +
                " but the update endpoint announced version " + std::string(announced) +
                ". The endpoint response may have been tampered with to force installing a "
                "different release.");
  }
  return {};
}

Result<std::filesystem::path> write_installer(std::span<const unsigned char> bytes,
                                              const TempFolder& folder) {
  // On a failed write the OutputFile closes its descriptor; the partial file stays in the folder,
  // which is removed unless kept.
  auto output = OutputFile::create(folder, kDownloadedProgramName);
  if (!output) return std::unexpected(output.error());
  if (auto written = output->write(bytes.data(), bytes.size()); !written) {
    return std::unexpected(written.error());
  }
  return output->finish();
}

// A posix_spawn object, initialised and destroyed in pairs.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
struct SpawnObject {
  // `error` keeps Init's result, and Destroy runs only when Init succeeded; callers check `error`
  // before using `value`.
  SpawnObject() : error(Init(&value)) {}
  ~SpawnObject() {
    if (error == 0) Destroy(&value);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T value;
  int error;
};
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;

}  // namespace

Result<InstallerKind> installer_kind(std::span<const unsigned char> bytes) {
  // Only the leading bytes are looked at; the four signature families do not overlap, so the order
  // of the tests does not change the result.
  if (starts_with(bytes, {'P', 'K', 3, 4}) || starts_with(bytes, {'P', 'K', 5, 6}) ||
      starts_with(bytes, {'P', 'K', 7, 8})) {
    return InstallerKind::Archive;
  }
  if (starts_with(bytes, {'M', 'Z'})) return InstallerKind::SetupProgram;
  if (starts_with(bytes, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) {
    return InstallerKind::MsiPackage;
  }
  if (starts_with(bytes, {0x7F, 'E', 'L', 'F'})) return InstallerKind::Executable;
  return fail(kInvalidFormat);
}

Result<TempFolder> TempFolder::create(const std::filesystem::path& parent) {
  // mkdtemp replaces the trailing "XXXXXX" in place, which is why the template is held in a
  // mutable string.
  std::string path_template = (parent / (std::string(kDownloadFolderPrefix) + "XXXXXX")).string();
  // mkdtemp makes it with mode 0700.
  if (::mkdtemp(path_template.data()) == nullptr) return fail(kNoTempFolder);
  const int fd = ::open(path_template.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before rmdir, which could overwrite it.
    const int error = errno;
    ::rmdir(path_template.c_str());
    return fail(os_message(error));
  }
  return TempFolder(std::move(path_template), fd);
}

// The moved-from folder is marked kept and left with an empty path, so its destructor neither
// closes nor removes anything.
TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      kept_(std::exchange(other.kept_, true)) {}

TempFolder::~TempFolder() {
  if (fd_ >= 0) ::close(fd_);
  // remove_all deletes the folder with the program in it; its errors are ignored since a
  // destructor cannot report them.
  if (kept_ || path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Result<PreparedInstaller> prepare_installer(std::span<const unsigned char> bytes,
                                            const std::vector<std::filesystem::path>& parents,
                                            std::string_view announced) {
  auto kind = installer_kind(bytes);
  if (!kind) return std::unexpected(kind.error());
  // Refused before anything is written: such a file would only fail to start.
  if (*kind == InstallerKind::SetupProgram) return fail(kWindowsSetupProgram);
  if (*kind == InstallerKind::MsiPackage) return fail(kWindowsMsiPackage);
  // Owns the unpacked bytes that `program` points into; it lives until the end of the function.
  std::string unpacked;
  std::span<const unsigned char> program = bytes;
  if (*kind == InstallerKind::Archive) {
    auto entry = unpack_program(bytes);
    if (!entry) return std::unexpected(entry.error());
    unpacked = std::move(*entry);
    program = as_bytes(unpacked);
  }
  if (auto checked = check_program(program, announced); !checked) {
    return std::unexpected(checked.error());
  }
  // A folder that cannot take the file (a full disk beside the program) gives way to the next.
  Error last{kNoTempFolder};
  // A parent whose folder cannot be made is skipped without touching `last`; a folder whose write
  // failed is removed as `folder` goes out of scope. With no parents, kNoTempFolder is returned.
  for (const auto& parent : parents) {
    auto folder = TempFolder::create(parent);
    if (!folder) continue;
    auto written = write_installer(program, *folder);
    if (!written) {
      last = written.error();
      continue;
    }
    // The folder is not kept here; it is removed when the PreparedInstaller is dropped unless
    // keep() is called on it.
    return PreparedInstaller{.folder = std::move(*folder), .program = std::move(*written)};
  }
  return std::unexpected(std::move(last));
}

namespace {

// A descriptor owned here, closed when dropped.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor out; this object will no longer close it.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Above the descriptors the new program is given, so that placing one never overwrites another.
Descriptor moved_high(int fd) {
  // `old` takes the original descriptor and closes it on return, so only the copy at 10 or above
  // stays open, with close-on-exec set.
  Descriptor old(fd);
  return Descriptor(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 10));
}

// Waits until `pidfd`'s process has ended, at most `limit`; kills it then. Reaps it.
int reap(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
  // poll returns 1 once the process has ended; a timeout, a poll error or a missing pidfd (-1)
  // sends SIGKILL at once.
  if (pidfd < 0 || ::poll(&ended, 1, static_cast<int>(limit.count())) != 1) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // Retried on EINTR; waitpid also collects the zombie, so the pid is not left behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The last line the new program wrote on its standard error, when it wrote one.
std::string last_line(std::string_view text) {
  // Trailing line breaks and spaces go first, so "a\nb\n\r " yields "b", not an empty line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (const auto line = text.rfind('\n'); line != std::string_view::npos) {
    text.remove_prefix(line + 1);
  }
  return std::string(text);
}

std::string how_it_ended(int status, const std::string& said) {
  std::string reason = "the new version ended before it took over";
  if (WIFEXITED(status)) {
    // For example, exit code 127 with the last line "x" gives "the new version ended before it
    // took over (exit code 127): x".
    reason += " (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
  } else if (WIFSIGNALED(status)) {
    reason += " (" + std::string(::strsignal(WTERMSIG(status))) + ")";
  }
  if (!said.empty()) reason += ": " + said;
  return reason;
}

}  // namespace

// The moved-from object keeps -1 in every field, so its destructor does nothing.
NewProgram::NewProgram(NewProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      socket_(std::exchange(other.socket_, -1)) {}

NewProgram::~NewProgram() {
  // The socket is closed before waiting, since its closing is what tells the child to leave;
  // pidfd_ is closed only after reap has used it.
  if (socket_ >= 0) ::close(socket_);
  // Not committed: told by the closed socket, it leaves at once.
  if (pid_ > 0) reap(pid_, pidfd_, std::chrono::seconds(30));
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<> NewProgram::commit() {
  const std::string_view go = kHandOverGo;
  // MSG_NOSIGNAL turns a peer that has gone away into an error instead of SIGPIPE; a short send
  // also counts as failure.
  const ssize_t sent = ::send(socket_, go.data(), go.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(go.size())) {
    return fail("the new version ended before it took over");
  }
  // It runs on without this program: it is neither waited for nor told anything more.
  ::close(std::exchange(socket_, -1));
  ::close(std::exchange(pidfd_, -1));
  // With pid_ at -1 and both descriptors closed, the destructor neither waits for nor kills the
  // child.
  pid_ = -1;
  return {};
}

Result<NewProgram> start_new_program(const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds wait) {
  int pair[2];
  // SOCK_CLOEXEC keeps both ends out of any other program this process starts; the child gets its
  // end only through the dup2 below.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(os_message(errno));
  }
  // Moving to 10 or above matters because the spawn actions write descriptors 2, 3 and 4: had the
  // pair been 3 and 4, the dup2 of standard error onto 4 would overwrite the socket end before it
  // was copied to 3.
  Descriptor ours = moved_high(pair[0]);
  Descriptor theirs = moved_high(pair[1]);
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return fail(os_message(errno));
  Descriptor said = moved_high(errors[0]);
  Descriptor their_errors = moved_high(errors[1]);
  // A failed move leaves -1 and errno from fcntl; every Descriptor already made closes its own on
  // return.
  if (ours.get() < 0 || theirs.get() < 0 || said.get() < 0 || their_errors.get() < 0) {
    return fail(os_message(errno));
  }

  SpawnAttributes attributes;
  SpawnActions actions;
  // Both spawn objects are checked before use, since their init can fail.
  if (attributes.error != 0) return fail(os_message(attributes.error));
  if (actions.error != 0) return fail(os_message(actions.error));
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // Its own session, so it outlives this program; a clean signal state, whatever ours is.
  int error = posix_spawnattr_setflags(
      &attributes.value, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes.value, &no_signals);
  // Every signal that can be reset returns to its default action, so signals this process ignores
  // or catches do not carry into the child.
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes.value, &all_signals);
  if (error == 0) {
    error =
        posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (error == 0) {
    // If this process's own standard error is open, the child gets it as descriptor 4; if not, 4
    // opens /dev/null, so 4 always exists in the child.
    error = ::fcntl(STDERR_FILENO, F_GETFD) >= 0
                ? posix_spawn_file_actions_adddup2(&actions.value, STDERR_FILENO,
                                                   kStandardErrorDescriptor)
                : posix_spawn_file_actions_addopen(&actions.value, kStandardErrorDescriptor,
                                                   "/dev/null", O_WRONLY, 0);
  }
  if (error == 0) {
    // This comes after the copy to 4: in the opposite order, 4 would receive the pipe instead of
    // this process's standard error.
    error = posix_spawn_file_actions_adddup2(&actions.value, their_errors.get(), STDERR_FILENO);
  }
  if (error == 0) {
    error = posix_spawn_file_actions_adddup2(&actions.value, theirs.get(), kHandOverDescriptor);
  }
  // GTK, WebKit and the libraries below them leave descriptors open without close-on-exec; the
  // new program must hold none of them (a socket, a lock) past this program's end.
  if (error == 0) {
    // Closes every descriptor from 5 upward in the child, which leaves only 0 to 4.
    error = posix_spawn_file_actions_addclosefrom_np(&actions.value, kStandardErrorDescriptor + 1);
  }
  if (error != 0) return fail(os_message(error));

  const std::string path = program.string();
  std::vector<char*> argv;
  // argv[0] is the program's path; const_cast only meets posix_spawn's signature, and the strings
  // are not changed.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child;
  error =
      posix_spawn(&child, path.c_str(), &actions.value, &attributes.value, argv.data(), environ);
  if (error != 0) return fail(os_message(error));
  // Our copies of the child's ends are closed, so recv and read return 0 as soon as the child
  // exits instead of waiting out the deadline.
  theirs.reset();
  their_errors.reset();
  // If pidfd_open fails, the pidfd is -1 and reap later kills the child without waiting.
  NewProgram started(child, static_cast<int>(::syscall(SYS_pidfd_open, child, 0)), ours.release());

  // Until it says it holds the hand-over, or refuses, or ends, or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string answer;
  std::string errors_text;
  bool answered = false;
  for (;;) {
    // "ready\n" at the start returns with the socket still open; any other complete line, such as
    // a refusal, ends the wait as an answer.
    if (answer.starts_with(kHandOverReady)) return started;
    if (const auto end = answer.find('\n'); end != std::string::npos) {
      answered = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watched[] = {{.fd = started.socket_, .events = POLLIN, .revents = 0},
                        {.fd = said.get(), .events = POLLIN, .revents = 0}};
    // Once standard error has reached end of file, `said` is -1 and only the socket is polled.
    const int ready = ::poll(watched, said.get() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A return of 0 means the deadline passed with nothing to read.
    if (ready <= 0) break;
    std::array<char, 4096> chunk;
    if (watched[1].revents != 0) {
      const ssize_t got = ::read(said.get(), chunk.data(), chunk.size());
      if (got > 0) {
        // Only the end of it is shown: a bounded tail is kept.
        errors_text.append(chunk.data(), static_cast<std::size_t>(got));
        // Past 8192 bytes only the last 4096 are kept: at 8000 plus a 4096 chunk, 12096 shrinks to
        // 4096.
        if (errors_text.size() > 8192) errors_text.erase(0, errors_text.size() - 4096);
      } else {
        said.reset();
      }
    }
    if (watched[0].revents != 0) {
      const ssize_t got = ::recv(started.socket_, chunk.data(), chunk.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // it has closed its end: it ended, or will not take over
      answer.append(chunk.data(), static_cast<std::size_t>(got));
      // More than 4096 bytes without a line break is given up on as no answer.
      if (answer.size() > 4096) break;
    }
  }
  // Whatever it said, it does not go ahead: the closed socket tells it so.
  ::close(std::exchange(started.socket_, -1));
  // pid_ becomes -1 so `started`'s destructor does not reap a second time; its pidfd is still
  // closed by that destructor.
  const pid_t pid = std::exchange(started.pid_, -1);
  const std::chrono::milliseconds left =
      std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 deadline - std::chrono::steady_clock::now()));
  // A child that answered gets 30 s to leave on its own; otherwise only the remaining time, which
  // at the deadline is 0, so it is killed at once.
  const int status = reap(pid, started.pidfd_, answered ? std::chrono::seconds(30) : left);
  if (answered && answer.starts_with(kHandOverRefused)) {
    // The reason is the text between the prefix and the line break: "refused: disk full\n" gives
    // "disk full".
    return fail(answer.substr(std::strlen(kHandOverRefused),
                              answer.find('\n') - std::strlen(kHandOverRefused)));
  }
  // What it wrote before it ended, all of it now that it has.
  if (said.get() >= 0) {
    std::array<char, 4096> chunk;
    ::fcntl(said.get(), F_SETFL, O_NONBLOCK);
    ssize_t got;
    while ((got = ::read(said.get(), chunk.data(), chunk.size())) > 0 && errors_text.size() < 65536)
      errors_text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  // A timeout is told apart from a crash by the SIGKILL that reap sent after the deadline; with a
  // wait of 60000 ms the message ends "(60 s)".
  if (!answered && std::chrono::steady_clock::now() >= deadline && WIFSIGNALED(status) &&
      WTERMSIG(status) == SIGKILL) {
    return fail("the new version did not take over in time (" +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                " s)");
  }
  return fail(how_it_ended(status, last_line(errors_text)));
}

std::vector<std::string> update_arguments(const std::filesystem::path& installed_program) {
  // The program's own path is not included here: start_new_program adds it as argv[0].
  return {"--update", installed_program.string()};
}

}  // namespace orvelle::updates
