#include "backends/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "util/json_text.h"
#include "util/private_folder.h"

namespace orvelle::platform::linux_backend {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a second start keeps trying while the running instance is starting or ending.
constexpr auto kHandoverRetryBudget = 300ms;
constexpr auto kHandoverRetryPause = 20ms;
// How long the running instance waits for a connected peer's message; it blocks the main loop.
constexpr auto kReceiveDeadline = 250ms;
constexpr timeval kSendTimeout{.tv_sec = 1, .tv_usec = 0};

std::string errno_text(int error) {
  return std::strerror(error);
}

// ---- Runtime folder ----

bool is_existing_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

Result<fs::path> private_temp_folder() {
  return private_folder(system_temp_dir() / ("orvelle-runtime-" + std::to_string(::geteuid())));
}

// ---- Wire form ----

std::optional<Handover> decode_handover(std::string_view body) {
  const auto document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto args = document.find("args");
  const auto cwd = document.find("cwd");
  if (args == document.end() || !args->is_array()) return std::nullopt;
  if (cwd == document.end() || !cwd->is_string()) return std::nullopt;
  Handover handover;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    handover.args.push_back(arg.get<std::string>());
  }
  handover.cwd = cwd->get<std::string>();
  return handover;
}

// Reads exactly `size` bytes from a non-blocking socket before the deadline.
bool receive_exactly(int fd, char* into, std::size_t size,
                     std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(fd, into + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return false;  // the peer closed early
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid();
}

// ---- Both sides ----

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) {
    return fail("socket path too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The lock, when this process got it; an empty owner while another process holds it.
Result<UniqueFd> try_lock(const fs::path& path) {
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail("couldn't open " + path.string() + ": " + errno_text(errno));
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return UniqueFd();
    if (errno != EINTR) return fail("couldn't lock " + path.string() + ": " + errno_text(errno));
  }
  return lock;
}

Result<UniqueFd> listen_on(const fs::path& path) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  // A file left by an instance that was killed; we hold the lock, so no one else owns it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("couldn't remove the old " + path.string() + ": " + errno_text(errno));
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail("couldn't create a socket: " + errno_text(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail("couldn't bind " + path.string() + ": " + errno_text(errno));
  }
  // Before listen, so no one can connect while the file still has the umask's mode.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return fail("couldn't listen on " + path.string() + ": " + errno_text(error));
  }
  return listener;
}

Result<> send_to(const fs::path& path, std::string_view message) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!peer) return fail("couldn't create a socket: " + errno_text(errno));
  // Bounds both connect (full backlog) and send (a running instance that stopped reading).
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
  while (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
         0) {
    if (errno != EINTR) {
      return fail("couldn't connect to " + path.string() + ": " + errno_text(errno));
    }
  }
  while (!message.empty()) {
    const ssize_t sent = ::send(peer.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail("couldn't send to " + path.string() + ": " + errno_text(errno));
    }
    message.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<fs::path> find_runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) {
    const fs::path path(xdg);
    if (path.is_absolute() && is_existing_folder(path)) return path;
  }
  return private_temp_folder();
}

fs::path runtime_dir() {
  return find_runtime_dir().value_or(fs::path());
}

std::string encode_handover(const Handover& handover) {
  const nlohmann::json document = {{"args", handover.args}, {"cwd", handover.cwd}};
  // Arguments are bytes, not necessarily UTF-8; the running instance only needs a readable form.
  const std::string body = json_text(document);
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string message{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                      static_cast<char>(size >> 8), static_cast<char>(size)};
  return message + body;
}

Result<std::optional<std::unique_ptr<SingleInstanceGuard>>> SingleInstanceGuard::acquire(
    const fs::path& runtime_dir, std::string_view name, const Handover& mine) {
  if (runtime_dir.empty() || !runtime_dir.is_absolute()) {
    return fail("no private runtime folder for the single-instance lock");
  }
  if (!is_plain_name(name)) return fail("bad single-instance name: " + std::string(name));
  const fs::path lock_path = runtime_dir / (std::string(name) + ".lock");
  const fs::path socket_path = runtime_dir / (std::string(name) + ".sock");
  std::optional<std::string> message;  // made once another instance holds the lock
  const auto give_up_at = std::chrono::steady_clock::now() + kHandoverRetryBudget;
  for (;;) {
    auto lock = try_lock(lock_path);
    if (!lock) return std::unexpected(lock.error());
    if (*lock) {
      auto listener = listen_on(socket_path);
      if (!listener) return std::unexpected(listener.error());
      return std::make_unique<SingleInstanceGuard>(Token{}, std::move(*lock), std::move(*listener),
                                                   socket_path);
    }
    // Only a hand-over has a size limit: a first start may have any command line.
    if (!message) message = encode_handover(mine);
    if (message->size() - 4 > kMaxHandoverBytes) {
      return fail("the arguments are too long to hand over to the running instance");
    }
    auto sent = send_to(socket_path, *message);
    if (sent) return std::optional<std::unique_ptr<SingleInstanceGuard>>();
    // The running instance may be between taking the lock and listening, or ending: try again
    // (it may also have gone, leaving the lock to us).
    if (std::chrono::steady_clock::now() >= give_up_at) {
      return fail("another instance holds " + lock_path.string() +
                  " but doesn't answer: " + sent.error().message);
    }
    std::this_thread::sleep_for(kHandoverRetryPause);
  }
}

Result<> wait_until_released(const fs::path& runtime_dir, std::string_view name,
                             std::chrono::milliseconds limit) {
  if (runtime_dir.empty() || !runtime_dir.is_absolute()) {
    return fail("no private runtime folder for the single-instance lock");
  }
  if (!is_plain_name(name)) return fail("bad single-instance name: " + std::string(name));
  const fs::path lock_path = runtime_dir / (std::string(name) + ".lock");
  const auto give_up_at = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The lock is let go at once: the program started next takes it as usual.
    auto lock = try_lock(lock_path);
    if (!lock) return std::unexpected(lock.error());
    if (*lock) return {};
    if (std::chrono::steady_clock::now() >= give_up_at) {
      return fail("the running instance did not end within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                  " s");
    }
    // flock has no time limit of its own; the old instance ends within moments.
    std::this_thread::sleep_for(kHandoverRetryPause);
  }
}

SingleInstanceGuard::SingleInstanceGuard(Token, UniqueFd lock, UniqueFd listener,
                                         fs::path socket_path)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      socket_path_(std::move(socket_path)) {}

SingleInstanceGuard::~SingleInstanceGuard() {
  listener_.reset();
  // Still under the lock, so this is our file and not a newer instance's.
  ::unlink(socket_path_.c_str());
  lock_.reset();
}

std::optional<Handover> SingleInstanceGuard::accept_handover() {
  UniqueFd peer;
  for (;;) {
    peer.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (peer || errno != EINTR) break;
  }
  if (!peer || !peer_is_this_user(peer.get())) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + kReceiveDeadline;
  unsigned char header[4];
  if (!receive_exactly(peer.get(), reinterpret_cast<char*>(header), sizeof header, deadline)) {
    return std::nullopt;
  }
  const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                           (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (size > kMaxHandoverBytes) return std::nullopt;
  std::string body(size, '\0');
  if (!receive_exactly(peer.get(), body.data(), size, deadline)) return std::nullopt;
  return decode_handover(body);
}

}  // namespace orvelle::platform::linux_backend
