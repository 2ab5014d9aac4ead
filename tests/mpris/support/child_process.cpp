/*
 * Starts a helper program with posix_spawn and connects its standard input and output to two
 * pipes, keeping the parent's ends as stdin_ and stdout_. read_line collects incoming bytes in
 * pending_ and returns one line at a time, giving up after 30 seconds of silence. write loops
 * until every byte is out. signal only sends a signal, while stop also reaps the child and sets
 * pid_ to -1, so later calls do nothing. The destructor stops the child with SIGKILL.
 */
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvelle::testing {
namespace {

constexpr int kQuietTimeoutMs = 30'000;  // only reached when the process never answers

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps these ends out of any exec'd program, while the dup2 copies made for the child
  // drop the flag, so its descriptors 0 and 1 stay open.
  if (::pipe2(to_child, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    ADD_FAILURE() << "pipe";
    return;
  }
  stdin_.reset(to_child[1]);
  stdout_.reset(from_child[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (auto& arg : argv)
    args.push_back(arg.data());
  args.push_back(nullptr);
  // posix_spawn takes args[0] as a path and does not search PATH; on failure pid_ = -1 makes
  // running() false and stop() a no-op.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0];
  }
  // The parent closes the child's ends so read_line sees end of file once the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
}

ChildProcess::~ChildProcess() {
  stop(SIGKILL);
}

std::string ChildProcess::read_line() {
  pollfd readable{.fd = stdout_.get(), .events = POLLIN, .revents = 0};
  while (pending_.find('\n') == std::string::npos) {
    if (::poll(&readable, 1, kQuietTimeoutMs) != 1) return {};
    char chunk[256];
    const ssize_t got = ::read(stdout_.get(), chunk, sizeof chunk);
    if (got <= 0) return {};
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
  const auto end = pending_.find('\n');
  std::string line = pending_.substr(0, end);
  // With pending_ "ready\nask" this returns "ready" and keeps "ask" for the next call.
  pending_.erase(0, end + 1);
  return line;
}

void ChildProcess::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(stdin_.get(), text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void ChildProcess::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

void ChildProcess::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace orvelle::testing
