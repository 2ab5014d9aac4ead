// Test helpers: running a command to its end, and a long-running child whose standard output
// is read line by line.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvelle::testing {

struct CommandResult {
  int exit_code;       // -1 when it did not end normally
  std::string output;  // standard output and standard error
};

// Runs argv[0] (looked up in PATH) with no shell in between and waits for it.
CommandResult run_command(const std::vector<std::string>& argv);

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // ends it with SIGTERM and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Ends it with `signal` (SIGKILL: as a crash would) and reaps it; its output then runs out.
  void terminate(int signal = SIGTERM);
  // The next line of its standard output; none at its end, or after `timeout` without one.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace orvelle::testing
