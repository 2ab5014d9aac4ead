#include "updates/installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>

#include "util/c_handle.h"

extern char** environ;

namespace orvelle::updates {

namespace {

std::string os_message(int error) {
  return std::system_category().message(error);
}

bool starts_with(std::span<const unsigned char> bytes, std::initializer_list<unsigned char> head) {
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

// A new owner-only file in the folder; the name is ours, never taken from outside.
class OutputFile {
 public:
  static Result<OutputFile> create(const TempFolder& folder, const char* name) {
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
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  return message;
}

bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return true;
  return system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
}

// The first regular entry whose content is an ELF program; names say nothing about content.
struct ArchiveEntry {
  zip_uint64_t index;
  zip_uint64_t size;
};

bool entry_is_elf(zip_t* archive, zip_uint64_t index) {
  ZipFile entry(zip_fopen_index(archive, index, 0));
  if (!entry) return false;
  std::array<unsigned char, 4> head{};
  return zip_fread(entry.get(), head.data(), head.size()) ==
             static_cast<zip_int64_t>(head.size()) &&
         starts_with(head, {0x7F, 'E', 'L', 'F'});
}

std::optional<ArchiveEntry> find_installer(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE)) {
      continue;
    }
    const std::string_view name = stat.name;
    if (name.ends_with('/') || is_symlink_entry(archive, index)) continue;
    if (entry_is_elf(archive, index)) return ArchiveEntry{.index = index, .size = stat.size};
  }
  return std::nullopt;
}

Result<std::filesystem::path> unpack_installer(std::span<const unsigned char> bytes,
                                               const TempFolder& folder) {
  zip_error_t error;
  zip_error_init(&error);
  ZipSource source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
  if (!source) return fail(zip_message(error));
  ZipArchive archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
  if (!archive) return fail(zip_message(error));
  source.release();  // the archive owns it now
  zip_error_fini(&error);

  const auto entry = find_installer(archive.get());
  if (!entry) return fail(kNotInArchive);
  if (entry->size > kMaxInstallerBytes) {
    return fail("the installer in the archive is larger than 512 MiB");
  }
  ZipFile input(zip_fopen_index(archive.get(), entry->index, 0));
  if (!input) return fail(zip_strerror(archive.get()));
  auto output = OutputFile::create(folder, kDownloadedProgramName);
  if (!output) return std::unexpected(output.error());
  std::array<char, 64 * 1024> chunk;
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t read = zip_fread(input.get(), chunk.data(), chunk.size());
    if (read < 0) return fail(zip_file_strerror(input.get()));
    if (read == 0) break;
    total += static_cast<zip_uint64_t>(read);
    // The stored size is what was checked against the limit; an entry that lies about it stops.
    if (total > entry->size) return fail("an archive entry is longer than its stated size");
    if (auto written = output->write(chunk.data(), static_cast<std::size_t>(read)); !written) {
      return std::unexpected(written.error());
    }
  }
  return output->finish();
}

Result<std::filesystem::path> write_installer(std::span<const unsigned char> bytes,
                                              const TempFolder& folder) {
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
  std::string path_template = (parent / (std::string(kDownloadFolderPrefix) + "XXXXXX")).string();
  // mkdtemp makes it with mode 0700.
  if (::mkdtemp(path_template.data()) == nullptr) return fail(kNoTempFolder);
  const int fd = ::open(path_template.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    ::rmdir(path_template.c_str());
    return fail(os_message(error));
  }
  return TempFolder(std::move(path_template), fd);
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      kept_(std::exchange(other.kept_, true)) {}

TempFolder::~TempFolder() {
  if (fd_ >= 0) ::close(fd_);
  if (kept_ || path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Result<PreparedInstaller> prepare_installer(std::span<const unsigned char> bytes,
                                            const std::vector<std::filesystem::path>& parents) {
  auto kind = installer_kind(bytes);
  if (!kind) return std::unexpected(kind.error());
  // Refused before anything is written: such a file would only fail to start.
  if (*kind == InstallerKind::SetupProgram) return fail(kWindowsSetupProgram);
  if (*kind == InstallerKind::MsiPackage) return fail(kWindowsMsiPackage);
  std::optional<TempFolder> folder;
  for (const auto& parent : parents) {
    if (auto made = TempFolder::create(parent)) {
      folder.emplace(std::move(*made));
      break;
    }
  }
  if (!folder) return fail(kNoTempFolder);
  auto program = *kind == InstallerKind::Archive ? unpack_installer(bytes, *folder)
                                                 : write_installer(bytes, *folder);
  if (!program) return std::unexpected(program.error());
  return PreparedInstaller{.folder = std::move(*folder), .program = std::move(*program)};
}

Result<> start_detached(const std::filesystem::path& program,
                        const std::vector<std::string>& args) {
  SpawnAttributes attributes;
  SpawnActions actions;
  if (attributes.error != 0) return fail(os_message(attributes.error));
  if (actions.error != 0) return fail(os_message(actions.error));
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // Its own session, so it outlives this program; a clean signal state, whatever ours is.
  int error = posix_spawnattr_setflags(
      &attributes.value, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes.value, &no_signals);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes.value, &all_signals);
  if (error == 0) {
    error =
        posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // GTK, WebKit and the libraries below them leave descriptors open without close-on-exec; the
  // new program must hold none of them (a socket, a lock) past this program's end.
  if (error == 0) {
    error = posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
  }
  if (error != 0) return fail(os_message(error));

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child;
  error =
      posix_spawn(&child, path.c_str(), &actions.value, &attributes.value, argv.data(), environ);
  if (error != 0) return fail(os_message(error));
  return {};
}

std::vector<std::string> update_arguments(const std::filesystem::path& installed_program) {
  return {"--update", installed_program.string()};
}

}  // namespace orvelle::updates
