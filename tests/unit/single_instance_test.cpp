/*
 * Tests the Linux single-instance guard, with which the first start with a name takes a lock file
 * and listens on a socket in a folder. A later start with the same name sends its arguments and
 * working folder as a length-prefixed JSON handover and does not become primary. The running
 * instance reads each handover with accept_handover once its listen_fd is readable. Helpers here
 * speak that wire format directly to probe malformed, oversized and stalled messages, and child
 * processes are forked for the cross-process and other-user cases. wait_until_released,
 * runtime_dir and find_runtime_dir are covered too: the first waits for a holder to end, the
 * others choose the folder, preferring XDG_RUNTIME_DIR and falling back to a private folder under
 * TMPDIR.
 */
#include "backends/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "support/scoped_env.h"

namespace orvelle::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Acquired = std::optional<std::unique_ptr<SingleInstanceGuard>>;

// Only reached when something that should answer at once never does (the guard gives a peer a
// quarter of a second). Under ThreadSanitizer on a loaded machine, reading the 200 000-deep
// nesting case alone once took 19 s.
constexpr auto kSafetyTimeout = 120s;

std::unique_ptr<SingleInstanceGuard> primary(const fs::path& dir, std::string_view name) {
  // acquire returns a Result holding an optional guard: a guard means this start is primary, and
  // an empty optional means it handed over. Both an error and a handover give nullptr here, but
  // only an error records a failure.
  auto acquired = SingleInstanceGuard::acquire(dir, name, {});
  EXPECT_TRUE(acquired.has_value()) << acquired.error().message;
  if (!acquired || !*acquired) return nullptr;
  return std::move(**acquired);
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // strncpy copies at most one byte less than sun_path, so the last byte of the zeroed address
  // stays a terminator; a longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

UniqueFd connect_to(const fs::path& path) {
  UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = address_of(path);
  // A failed connect only records a failure, and the returned descriptor is then unconnected.
  if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
  }
  return peer;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a closed reader from raising SIGPIPE; after a short send the loop sends
    // the rest.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the other side gave up reading, which is what some tests want
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// A length prefix announcing `announced` bytes.
std::string length_prefix(std::size_t announced) {
  // Four bytes, most significant first: 100 gives 0, 0, 0, 100. Only the low 32 bits of the value
  // are kept.
  return {static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
          static_cast<char>(announced >> 8), static_cast<char>(announced)};
}
std::string framed(const std::string& body) {
  // Prefixes a body with its own length.
  return length_prefix(body.size()) + body;
}

// Runs accept_handover elsewhere, so a guard that waits for ever on a stalled peer fails the
// test instead of hanging it; closing the peer afterwards frees such a guard.
std::optional<Handover> accept_beside(SingleInstanceGuard& guard, UniqueFd& peer) {
  auto answer = std::async(std::launch::async, [&guard] { return guard.accept_handover(); });
  // The wait is bounded by kSafetyTimeout; the peer is closed whether or not the guard has
  // returned.
  const bool returned = answer.wait_for(kSafetyTimeout) == std::future_status::ready;
  peer.reset();
  EXPECT_TRUE(returned) << "accept_handover waited on a stalled peer";
  // get blocks until accept_handover returns, which closing the peer has made sure of.
  return answer.get();
}

bool becomes_readable(int fd) {
  // Waits up to kSafetyTimeout, 120 000 ms, for fd to be readable; for a listening socket that
  // means a connection is pending.
  pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kSafetyTimeout).count())) ==
         1;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  fs::path socket_file(std::string_view name = "app") const {
    // The socket is "<name>.sock" in the temp folder, and the lock is "<name>.lock"; tests create
    // or inspect these files directly.
    return dir_.path() / (std::string(name) + ".sock");
  }
  fs::path lock_file(std::string_view name = "app") const {
    return dir_.path() / (std::string(name) + ".lock");
  }
  // A second start in this process: the lock is per open file, so it conflicts like one.
  Result<Acquired> second_start(const Handover& mine, std::string_view name = "app") {
    // Uses the temp folder, like primary, so this start meets the guard made there.
    return SingleInstanceGuard::acquire(dir_.path(), name, mine);
  }
  // The second start must hand over, which the running instance can then read.
  void expect_handed_over(SingleInstanceGuard& guard, const Handover& sent,
                          const Handover& received, std::string_view name = "app") {
    // The second start must succeed without a guard, which means it handed over, and the running
    // guard must then decode exactly `received`.
    auto second = second_start(sent, name);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    ASSERT_FALSE(second->has_value()) << "a second start became primary";
    ASSERT_TRUE(becomes_readable(guard.listen_fd()));
    EXPECT_EQ(guard.accept_handover(), received);
  }

  testing::TempDir dir_;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsAndFolderToTheFirst) {
  auto guard = primary(dir_.path(), "app");
  ASSERT_TRUE(guard);
  struct stat info {};
  ASSERT_EQ(::stat(socket_file().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The socket file is created with mode 0600, so it is open to its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  struct Case {
    Handover sent;
    Handover received;
  };
  // Rows cover arbitrary text with quotes and newlines, no arguments with an empty folder, empty
  // arguments, and bytes that are not UTF-8.
  const Case cases[] = {
      {{{"--flag", "with space", "ünïcödé ✓", "", "a\"quote\\and\nline"}, "/home/me/My Music"},
       {{"--flag", "with space", "ünïcödé ✓", "", "a\"quote\\and\nline"}, "/home/me/My Music"}},
      {{{}, ""}, {{}, ""}},
      {{{"", ""}, "/"}, {{"", ""}, "/"}},
      // Arguments are bytes; what is not UTF-8 arrives replaced rather than failing the start.
      {{{"latin1-\xe9"}, "/tmp/\xff"}, {{"latin1-\xef\xbf\xbd"}, "/tmp/\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    // The argument counts 5, 0, 2 and 1 tell the rows apart.
    SCOPED_TRACE(c.sent.args.size());
    expect_handed_over(*guard, c.sent, c.received);
  }
  EXPECT_EQ(guard->accept_handover(), std::nullopt);  // nothing else was pending
}

TEST_F(SingleInstanceTest, AGuardThatEndsLeavesTheWayFreeForTheNextStart) {
  auto guard = primary(dir_.path(), "app");
  ASSERT_TRUE(guard);
  // Ending the guard removes its socket file.
  guard.reset();
  EXPECT_FALSE(fs::exists(socket_file()));

  auto next = primary(dir_.path(), "app");
  ASSERT_TRUE(next);
  expect_handed_over(*next, {{"again"}, "/"}, {{"again"}, "/"});
}

// The new program of an update waits for the running instance to end before it replaces it.
TEST_F(SingleInstanceTest, AnUpdateWaitsUntilTheRunningInstanceHasEnded) {
  using namespace std::chrono_literals;
  // With no holder, a zero wait succeeds at once.
  EXPECT_TRUE(wait_until_released(dir_.path(), "app", 0ms).has_value()) << "nobody runs";

  auto guard = primary(dir_.path(), "app");
  ASSERT_TRUE(guard);
  // A 100 ms wait on a held lock fails with this message.
  auto stuck = wait_until_released(dir_.path(), "app", 100ms);
  ASSERT_FALSE(stuck.has_value()) << "an instance that does not end is waited for in vain";
  EXPECT_TRUE(stuck.error().message.starts_with("the running instance did not end"))
      << stuck.error().message;

  // Waits on another thread with a long limit, so ending the guard here lets it return with
  // success.
  auto waited = std::async(std::launch::async,
                           [&] { return wait_until_released(dir_.path(), "app", 60s); });
  guard.reset();  // the instance ends
  auto released = waited.get();
  EXPECT_TRUE(released.has_value()) << released.error().message;
  // Nothing is held afterwards: the program started next becomes the running instance.
  EXPECT_TRUE(primary(dir_.path(), "app"));
}

TEST_F(SingleInstanceTest, ASocketFileLeftByAKilledInstanceDoesNotStopTheNextStart) {
  {
    // Binding and then closing leaves a socket file on disk with nobody listening; primary must
    // still take over and accept.
    UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    const auto address = address_of(socket_file());
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(fs::exists(socket_file()));

  auto guard = primary(dir_.path(), "app");
  ASSERT_TRUE(guard);
  expect_handed_over(*guard, {{"x"}, "/srv"}, {{"x"}, "/srv"});
}

TEST_F(SingleInstanceTest, ALockHolderThatDoesNotListenIsAnError) {
  for (const bool dead_socket_file : {false, true}) {
    SCOPED_TRACE(dead_socket_file ? "dead socket file" : "no socket file");
    // Holds the lock without listening, so a second start finds the lock taken but nobody to hand
    // over to; its error must name the lock file. The lock is released when this iteration ends.
    UniqueFd lock(::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    if (dead_socket_file) {
      UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
      const auto address = address_of(socket_file());
      ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }

    auto second = second_start({{"x"}, "/"});
    ASSERT_FALSE(second.has_value()) << "a second start ended without handing over";
    EXPECT_NE(second.error().message.find(lock_file().string()), std::string::npos)
        << second.error().message;
  }
}

TEST_F(SingleInstanceTest, MessagesThatAreNotAHandoverAreDroppedWithoutWaitingForMore) {
  auto guard = primary(dir_.path(), "app");
  ASSERT_TRUE(guard);

  struct Case {
    const char* what;
    std::string bytes;  // sent, then the connection stays open
  };
  // Each row leaves the connection open, so accept_handover must drop it from what it has, without
  // waiting for bytes that never come.
  const Case cases[] = {
      {"nothing", ""},
      {"half a length", std::string("\0\0", 2)},
      {"a truncated body", length_prefix(100) + R"({"args": [], "cwd)"},
      {"more than the limit announced", length_prefix(kMaxHandoverBytes + 1) + "{"},
      {"the largest length", length_prefix(0xFFFFFFFF)},
      {"not JSON", framed("hello there")},
      {"not UTF-8", framed("{\"args\": [\"\xff\"], \"cwd\": \"/\"}")},
      {"a list", framed(R"(["a", "b"])")},
      {"args not a list", framed(R"({"args": "a b", "cwd": "/"})")},
      {"an argument not a text", framed(R"({"args": ["a", 1], "cwd": "/"})")},
      {"no folder", framed(R"({"args": []})")},
      {"a folder not a text", framed(R"({"args": [], "cwd": null})")},
      {"deep nesting", framed(std::string(200000, '['))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd peer = connect_to(socket_file());
    send_all(peer.get(), c.bytes);
    EXPECT_EQ(accept_beside(*guard, peer), std::nullopt);
  }
  // A truncated message whose sender is gone.
  {
    // shutdown with SHUT_WR ends the peer's side, so the guard reaches end of input with 50 bytes
    // announced and one sent.
    UniqueFd peer = connect_to(socket_file());
    send_all(peer.get(), length_prefix(50) + "{");
    ::shutdown(peer.get(), SHUT_WR);
    EXPECT_EQ(accept_beside(*guard, peer), std::nullopt);
  }
  // After all these dropped connections, the guard still accepts a good handover.
  expect_handed_over(*guard, {{"still"}, "/"}, {{"still"}, "/"});
}

TEST_F(SingleInstanceTest, AMessageOverTheLimitIsRefusedEvenWhenComplete) {
  auto guard = primary(dir_.path(), "app");
  ASSERT_TRUE(guard);
  // kMaxHandoverBytes of 'a' plus the JSON around them put the body over the limit even though it
  // arrives whole. The sender runs on its own thread, and send_all returns if the guard stops
  // reading.
  const std::string body =
      R"({"args": [")" + std::string(kMaxHandoverBytes, 'a') + R"("], "cwd": "/"})";
  std::jthread sender([path = socket_file(), message = framed(body)] {
    UniqueFd peer = connect_to(path);
    send_all(peer.get(), message);
  });
  ASSERT_TRUE(becomes_readable(guard->listen_fd()));
  EXPECT_EQ(guard->accept_handover(), std::nullopt);

  // The sending side refuses such a handover itself.
  auto second = second_start({{std::string(kMaxHandoverBytes, 'a')}, "/"});
  // The second start is refused with an error rather than handing over.
  EXPECT_FALSE(second.has_value());
}

TEST_F(SingleInstanceTest, AFirstStartMayHaveArgumentsOverTheHandoverLimit) {
  // With nobody running, the oversized arguments are never sent, so this start becomes primary.
  auto first = second_start({{std::string(kMaxHandoverBytes, 'a')}, "/"});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->has_value()) << "a first start handed over to nobody";
  // *** unwraps the Result, then the optional, then the unique_ptr.
  expect_handed_over(***first, {{"next"}, "/"}, {{"next"}, "/"});
}

TEST_F(SingleInstanceTest, AnotherUsersConnectionIsDropped) {
  // Only root can switch the child to another user, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto guard = primary(dir_.path(), "app");
  ASSERT_TRUE(guard);
  // Open the door a careless runtime folder would open; the peer check must still hold.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket_file().c_str(), 0666), 0);
  const std::string message = encode_handover({{"from nobody"}, "/"});
  const auto address = address_of(socket_file());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is set before the user because, once setuid has dropped root, setgid is no longer
    // allowed. Exit codes 2, 3 and 4 tell the failed steps apart.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
    const bool sent = ::send(peer, message.data(), message.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(message.size());
    ::_exit(sent ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  ASSERT_TRUE(becomes_readable(guard->listen_fd()));
  EXPECT_EQ(guard->accept_handover(), std::nullopt);
}

TEST_F(SingleInstanceTest, DifferentNamesDoNotInterfere) {
  // Two names in one folder get separate guards.
  auto first = primary(dir_.path(), "first");
  auto second = primary(dir_.path(), "second");
  ASSERT_TRUE(first && second);

  expect_handed_over(*second, {{"to second"}, "/"}, {{"to second"}, "/"}, "second");
  // A handover for "second" leaves "first" with nothing pending.
  EXPECT_EQ(first->accept_handover(), std::nullopt);
}

TEST_F(SingleInstanceTest, ASecondProcessHandsOverAndEndsWithCodeZero) {
  auto guard = primary(dir_.path(), "app");
  ASSERT_TRUE(guard);
  const Handover mine{{"--from", "child process"}, "/var/tmp"};

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child exits 0 only when acquire gave a value without a guard, meaning it handed over;
    // the parent's guard must then read `mine`.
    auto acquired = SingleInstanceGuard::acquire(dir_.path(), "app", mine);
    ::_exit(acquired && !acquired->has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  ASSERT_TRUE(becomes_readable(guard->listen_fd()));
  EXPECT_EQ(guard->accept_handover(), mine);
}

TEST_F(SingleInstanceTest, NamesThatAreNotPlainFileNamesAreRefused) {
  // Names that are empty, are dot entries or contain a slash are refused, and so is an empty
  // folder path.
  for (const char* name : {"", ".", "..", "../elsewhere", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(SingleInstanceGuard::acquire(dir_.path(), name, {}).has_value());
  }
  EXPECT_FALSE(SingleInstanceGuard::acquire(fs::path(), "app", {}).has_value());
}

// ---- The runtime folder ----

class RuntimeDirTest : public ::testing::Test {
 protected:
  // Each test gets its own TMPDIR and no XDG_RUNTIME_DIR, so runtime_dir falls back to the folder
  // given by fallback().
  void SetUp() override {
    fs::create_directories(temp_);
    env_.set("TMPDIR", temp_.string());
    env_.unset("XDG_RUNTIME_DIR");
  }
  // The fallback name carries the effective uid: uid 1000 gives "orvelle-runtime-1000".
  fs::path fallback() const { return temp_ / ("orvelle-runtime-" + std::to_string(::geteuid())); }

  testing::TempDir root_;
  testing::ScopedEnv env_;
  // Members are initialised in declaration order, so root_ must come before temp_, which is built
  // from its path.
  const fs::path temp_ = root_.path() / "tmp";
};

TEST_F(RuntimeDirTest, UsesTheSessionFolderOnlyWhenItIsAnAbsoluteExistingFolder) {
  const fs::path session = root_.path() / "run-user";
  fs::create_directories(session);
  testing::write_file(root_.path() / "a-file", "");
  struct Case {
    std::optional<std::string> xdg_runtime_dir;
    bool session_folder;
  };
  // Only the absolute, existing folder is used; unset, empty, relative, missing and file values
  // all fall back.
  const Case cases[] = {
      {session.string(), true},
      {std::nullopt, false},
      {"", false},
      {"run-user", false},
      {(root_.path() / "missing").string(), false},
      {(root_.path() / "a-file").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg_runtime_dir.value_or("<unset>"));
    if (c.xdg_runtime_dir) {
      env_.set("XDG_RUNTIME_DIR", *c.xdg_runtime_dir);
    } else {
      env_.unset("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(runtime_dir(), c.session_folder ? session : fallback());
  }
  // After the rows, the fallback exists as a real folder with mode 0700.
  struct stat info {};
  ASSERT_EQ(::lstat(fallback().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RuntimeDirTest, RefusesAFallbackFolderOthersCouldUse) {
  const fs::path elsewhere = root_.path() / "elsewhere";
  struct Case {
    const char* what;
    // Returns false when the setup cannot be made here, such as the chown row without root, and
    // the row is then skipped.
    std::function<bool()> prepare;  // false: cannot be arranged here
    bool accepted;
  };
  const Case cases[] = {
      {"a private folder of ours", [&] { return ::mkdir(fallback().c_str(), 0700) == 0; }, true},
      {"open to the group",
       [&] {
         return ::mkdir(fallback().c_str(), 0700) == 0 && ::chmod(fallback().c_str(), 0770) == 0;
       },
       false},
      {"open to everyone",
       [&] {
         return ::mkdir(fallback().c_str(), 0700) == 0 && ::chmod(fallback().c_str(), 01777) == 0;
       },
       false},
      {"a link to a private folder",
       [&] {
         return ::mkdir(elsewhere.c_str(), 0700) == 0 &&
                ::symlink(elsewhere.c_str(), fallback().c_str()) == 0;
       },
       false},
      {"a file",
       [&] {
         testing::write_file(fallback(), "");
         return ::chmod(fallback().c_str(), 0600) == 0;
       },
       false},
      {"another user's folder",
       [&] {
         return ::geteuid() == 0 && ::mkdir(fallback().c_str(), 0700) == 0 &&
                ::chown(fallback().c_str(), 65534, 65534) == 0;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both folders are cleared first, so that one row's setup does not carry into the next.
    fs::remove_all(fallback());
    fs::remove_all(elsewhere);
    if (!c.prepare()) continue;
    // A refused fallback leaves find_runtime_dir without a value and runtime_dir returning an
    // empty path, and acquire then fails on that path.
    EXPECT_EQ(find_runtime_dir().has_value(), c.accepted);
    EXPECT_EQ(runtime_dir(), c.accepted ? fallback() : fs::path());
    EXPECT_EQ(SingleInstanceGuard::acquire(runtime_dir(), "app", {}).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace orvelle::platform::linux_backend
