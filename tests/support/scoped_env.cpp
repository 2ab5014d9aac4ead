/*
 * TempDir makes a new folder for each object, named from the process id and a counter, and removes
 * it with its contents when destroyed. ScopedEnv records each variable's value before its first
 * change and restores them all in its destructor. read_file and write_file read and write whole
 * files.
 */
#include "support/scoped_env.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvelle::testing {

TempDir::TempDir() {
  // Atomic so that TempDirs made on different threads get different names; the pid keeps separate
  // test programs apart.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("orvelle-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // This clears anything left from an earlier run with the same pid. Failures throw.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change is remembered: set("A","1") then set("A","2") restores A's original
  // value, not "1".
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

std::string read_file(const std::filesystem::path& path) {
  // A file that can't be opened gives an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Parent folders are made first; write errors are not reported.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace orvelle::testing
