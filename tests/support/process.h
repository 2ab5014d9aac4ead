// Test helpers: running a command to its end, and a long-running child whose standard input is
// written and whose standard output is read line by line.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/linux/unique_fd.h"

namespace orvelle::testing {

// Where a command's standard error goes.
enum class ErrorStream {
  with_output,  // into `output`, interleaved as a terminal would show it
  apart,        // into `errors`, so that a warning cannot corrupt `output` that is parsed
};

struct CommandResult {
  int exit_code;       // -1 when it did not end normally
  std::string output;  // standard output, and standard error unless kept apart
  std::string errors;  // standard error when kept apart
};

struct CommandOptions {
  ErrorStream errors = ErrorStream::with_output;
  // "NAME=value" entries that replace or add to this process's environment.
  std::vector<std::string> extra_env = {};
  // Names left out of its environment.
  std::vector<std::string> unset_env = {};
  // The folder it starts in; empty: this process's.
  std::string cwd = {};
};

// Runs argv[0] (looked up in PATH) with no shell in between and waits for it.
CommandResult run_command(const std::vector<std::string>& argv,
                          ErrorStream errors = ErrorStream::with_output);
CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options);

struct ChildOptions {
  // "NAME=value" entries that replace or add to this process's environment.
  std::vector<std::string> extra_env;
  // Its standard error goes to /dev/null (for tools that complain when their server goes).
  bool quiet = false;
};

// A child process (argv[0] looked up in PATH) with pipes to its standard input and output. With
// the object it is asked to end (SIGTERM, so that it cleans up as on a desktop's log-out), killed
// if it has not within kShutdownGrace, and reaped. A crashed test leaves no server behind: the
// child is killed too when the *thread* that started it ends (PR_SET_PDEATHSIG follows the
// thread, not the process), so start children that must outlive a helper thread from the
// thread that owns them.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when it could not be started, or once stopped.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends `signal` and reaps it; its wait status (0 when it was not running). Its output stays
  // readable to its end, so a reader elsewhere sees the end rather than a closed descriptor.
  int stop(int signal = SIGTERM);
  // Sends `signal` without waiting (SIGSTOP, SIGCONT).
  void signal(int signal);
  void write(std::string_view text);
  // The next line of its standard output, without its newline; none at its end, or after
  // `timeout` without one.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kQuietLimit);

  // Only reached when the process never answers: a failing test, not a slow one.
  static constexpr std::chrono::milliseconds kQuietLimit{30'000};
  // How long a child asked to end may take before it is killed.
  static constexpr std::chrono::milliseconds kShutdownGrace{3'000};

 private:
  pid_t pid_ = -1;
  platform::linux_backend::UniqueFd input_;
  platform::linux_backend::UniqueFd output_;
  std::string buffer_;
};

}  // namespace orvelle::testing
