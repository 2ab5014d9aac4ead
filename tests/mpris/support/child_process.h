// A helper process for tests, with pipes to its standard input and output; killed and reaped
// when the owner goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace orvelle::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a full path) with the test's environment.
  explicit ChildProcess(std::vector<std::string> argv);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool running() const { return pid_ > 0; }
  // The next line the process writes, without its newline; empty when it ends first or says
  // nothing for a long time (a test failure).
  std::string read_line();
  void write(std::string_view text);
  // Sends `signal` and waits for the process to end.
  void stop(int signal);
  // Sends `signal` without waiting.
  void signal(int signal);

 private:
  pid_t pid_ = -1;
  platform::linux_backend::UniqueFd stdin_;
  platform::linux_backend::UniqueFd stdout_;
  std::string pending_;
};

}  // namespace orvelle::testing
