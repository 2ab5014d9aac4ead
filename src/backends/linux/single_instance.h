// One running instance per user: the first start holds a lock and listens on a Unix socket; a
// later start hands its arguments and working folder over through that socket and ends.
//
// Threads: acquire may block for a few hundred milliseconds while the running instance starts
// or ends; accept_handover waits at most a quarter of a second for a connected peer's message.
// A guard is used from one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/linux/unique_fd.h"
#include "util/result.h"

namespace orvelle::platform::linux_backend {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Handover&) const = default;
};

// $XDG_RUNTIME_DIR when set, absolute and an existing folder; otherwise "orvelle-runtime-<uid>"
// in the temporary folder, created 0700 and refused when it is not a folder of this user that
// only this user may enter (another user could otherwise watch or steal the socket).
Result<std::filesystem::path> find_runtime_dir();
// The same, or an empty path when the folder was refused (acquire then fails).
std::filesystem::path runtime_dir();

class SingleInstanceGuard {
  struct Token {};

 public:
  // The running instance: returns the guard, listening. Another instance runs: hands `mine`
  // over to it and returns none (the caller then exits 0). Errors: a text.
  static Result<std::optional<std::unique_ptr<SingleInstanceGuard>>> acquire(
      const std::filesystem::path& runtime_dir, std::string_view name, const Handover& mine);

  SingleInstanceGuard(Token, UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path);
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  // Closes the socket, unlinks its file, then releases the lock.
  ~SingleInstanceGuard();

  // Readable when a second start connects.
  int listen_fd() const { return listener_.get(); }
  // Accepts one pending connection and reads its message; none when nothing valid was pending.
  std::optional<Handover> accept_handover();

 private:
  UniqueFd lock_;
  UniqueFd listener_;
  std::filesystem::path socket_path_;
};

// The name of the lock and socket of the program with `identifier`.
inline std::string instance_name(std::string_view identifier) {
  return std::string(identifier) + "-sim";
}

// Waits until no process holds the lock `name` (the running instance has ended), at most `limit`;
// fails after that, or when the lock cannot be opened. Holds nothing when it returns.
Result<> wait_until_released(const std::filesystem::path& runtime_dir, std::string_view name,
                             std::chrono::milliseconds limit);

// The wire form, shared with the tests that play a misbehaving peer: a 4-byte big-endian
// length, then that many bytes of JSON {"args": [...], "cwd": "..."}.
inline constexpr std::size_t kMaxHandoverBytes = 1 << 20;
std::string encode_handover(const Handover& handover);

}  // namespace orvelle::platform::linux_backend
