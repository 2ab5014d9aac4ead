/*
 * Resolves the folders the program uses on Linux: the per-user configuration and cache folders of
 * the XDG layout, the temporary folder and the running executable. SystemPaths forwards its
 * virtual methods to these free functions. The home folder comes from $HOME when it is absolute,
 * otherwise from the user database through getpwuid_r.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orvelle::platform {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The account's home folder from the user database, for sessions started without $HOME.
std::optional<std::filesystem::path> account_home() {
  // sysconf gives -1 when it has no suggestion, so 4096 is used for that or for 0.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small: it doubles, 4096 to 8192 and so on, until it reaches
    // 1 MiB (1u << 20), after which ERANGE is treated as no home.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A missing entry or an empty home field both yield no home, so the caller fails.
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

// A base folder of the XDG layout: the variable when it holds an absolute path, otherwise
// `fallback` in the home folder.
Result<std::filesystem::path> xdg_user_dir(const char* variable, const char* fallback) {
  if (auto xdg = env_value(variable)) {
    std::filesystem::path path(*xdg);
    // A relative value is ignored and the home fallback used instead.
    if (path.is_absolute()) return path;
  }
  if (auto home = env_value("HOME")) {
    std::filesystem::path path(*home);
    if (path.is_absolute()) return path / fallback;
  }
  if (auto home = account_home()) return *home / fallback;
  return fail("no home folder");
}

}  // namespace

Result<std::filesystem::path> user_config_dir() {
  return xdg_user_dir("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> user_cache_dir() {
  return xdg_user_dir("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path system_temp_dir() {
  // An empty TMPDIR counts as unset.
  if (auto tmpdir = env_value("TMPDIR"); tmpdir && !tmpdir->empty()) return *tmpdir;
  return "/tmp";
}

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot read /proc/self/exe: " + error.message());
  return path;
}

Result<std::filesystem::path> SystemPaths::app_config_dir() {
  auto base = user_config_dir();
  // The error is passed on unchanged.
  if (!base) return base;
  return *base / identifier_;
}

std::filesystem::path SystemPaths::temp_dir() {
  return system_temp_dir();
}

Result<std::filesystem::path> SystemPaths::current_exe() {
  return running_executable();
}

}  // namespace orvelle::platform
