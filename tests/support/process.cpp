/*
 * Starts commands and long-running children for tests without a shell. spawn forks, builds the
 * child's environment, points its standard streams at pipes or /dev/null and execs; an exec
 * failure comes back through a close-on-exec pipe. run_command drains standard output, and
 * standard error when kept apart, with read_to_end before reaping the child and turning its wait
 * status into an exit code. ChildProcess keeps pipes to the child's input and output and splits
 * the output into lines in read_line. When destroyed, it asks the child to end, kills it after the
 * grace period and reaps it.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <utility>

// The current environment, so variables changed with setenv, for example through ScopedEnv, reach
// the children.
extern char** environ;

namespace orvelle::testing {

namespace {

using platform::linux_backend::UniqueFd;

// This process's environment with `extra` ("NAME=value") replacing or adding variables, and
// without those named in `unset`.
std::vector<std::string> environment_with(const std::vector<std::string>& extra,
                                          const std::vector<std::string>& unset = {}) {
  // Keyed by name, so a later entry replaces an earlier one and the result is sorted by name:
  // extra "HOME=/tmp/x" replaces the inherited HOME. Text without '=' is keyed by the whole text.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    variables[text.substr(0, text.find('='))] = text;
  }
  for (const auto& text : extra)
    variables[text.substr(0, text.find('='))] = text;
  for (const auto& name : unset)
    variables.erase(name);
  std::vector<std::string> result;
  for (auto& [name, text] : variables)
    result.push_back(std::move(text));
  return result;
}

// The pointers point into `texts`, which must outlive them and not grow; the closing null ends the
// array as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts)
    result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Descriptors that the child's standard streams are duplicated from; `quiet` takes precedence over
// `error`.
struct Streams {
  int input;                  // -1: /dev/null
  int output;                 // -1: /dev/null
  int error;                  // -1: this process's standard error
  bool quiet;                 // standard error to /dev/null instead
  const char* cwd = nullptr;  // none: this process's
};

// Starts argv[0] (looked up in PATH) with `env` on `streams`; its pid, or -1 when it could not
// be started (exec's own failure included, reported through a pipe that exec closes).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, Streams streams) {
  int report[2];
  // The write end closes at a successful exec, so the parent reads end of file; after a failure
  // the child writes its errno there before _exit.
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  // Built before fork, because allocating in the child of a threaded process is not
  // async-signal-safe.
  auto argv_pointers = pointers(argv);
  auto env_pointers = pointers(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the test may have other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal will come; the child has been
    // given a new parent, so it quits instead of running orphaned.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(streams.input >= 0 ? streams.input : null, STDIN_FILENO);
    ::dup2(streams.output >= 0 ? streams.output : null, STDOUT_FILENO);
    // With neither quiet nor an error descriptor, standard error stays as inherited.
    if (streams.quiet) {
      ::dup2(null, STDERR_FILENO);
    } else if (streams.error >= 0) {
      ::dup2(streams.error, STDERR_FILENO);
    }
    // Exec runs only if the folder change worked; either failure falls through with errno set.
    if (streams.cwd == nullptr || ::chdir(streams.cwd) == 0) {
      ::execvpe(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    }
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(report_write.get(), &error, sizeof error);
    ::_exit(127);
  }
  // The parent must drop its own write end, or read would never see end of file after a successful
  // exec.
  report_write.reset();
  int error = 0;
  ssize_t got;
  // 0 bytes: exec succeeded; some bytes: the child sent its errno and is exiting.
  while ((got = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    // The failed child is reaped here so that no zombie is left; the errno it sent is not passed
    // on.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

// Reads each descriptor into its text until every one has ended (-1: none). All at once, so
// that a child filling one pipe is never blocked while another is read.
void read_to_end(std::vector<std::pair<int, std::string*>> sources) {
  // ends[i] pairs with sources[i] by index. A -1 source starts closed, because poll skips negative
  // descriptors.
  std::vector<pollfd> ends;
  for (const auto& [fd, text] : sources)
    ends.push_back({.fd = fd, .events = POLLIN, .revents = 0});
  const auto open = [&] {
    return std::ranges::any_of(ends, [](auto& end) { return end.fd >= 0; });
  };
  std::array<char, 4096> chunk;
  while (open()) {
    // No timeout: it waits until the children close their ends. On any error other than EINTR, it
    // keeps what was read so far.
    if (::poll(ends.data(), ends.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < ends.size(); ++i) {
      // revents also reports hang-ups; read then drains what is left and returns 0, which closes
      // that end.
      if (ends[i].fd < 0 || ends[i].revents == 0) continue;
      const ssize_t got = ::read(ends[i].fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ends[i].fd = -1;  // poll passes over negative descriptors
        continue;
      }
      sources[i].second->append(chunk.data(), static_cast<std::size_t>(got));
    }
  }
}

// Waits until `pid` (a child not yet reaped) has ended, for at most `limit`; whether it did.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when the process ends, without reaping it. If one can't be opened,
  // this reports "not ended", so the destructor falls back to SIGKILL.
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed each round so an interrupted poll does not stretch the wait: with a 3000 ms limit
    // interrupted at 1200 ms, it polls again for about 1800.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{.fd = process.get(), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    return polled > 0;
  }
}

// Blocks until the child ends, retrying on EINTR; status stays 0 if waitpid fails otherwise.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, ErrorStream errors) {
  return run_command(argv, CommandOptions{.errors = errors});
}

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
  const ErrorStream errors = options.errors;
  int output_ends[2];
  int error_ends[2];
  // The pipes are close-on-exec, but dup2 clears that flag on the child's standard descriptors, so
  // only those survive exec.
  if (::pipe2(output_ends, O_CLOEXEC) != 0) return {-1, "could not make a pipe for " + argv[0], {}};
  UniqueFd output(output_ends[0]);
  UniqueFd output_write(output_ends[1]);
  UniqueFd error_read;
  UniqueFd error_write;
  // With with_output, error_write stays empty, so standard error shares the output pipe, and
  // error_read is -1, which read_to_end skips.
  if (errors == ErrorStream::apart) {
    if (::pipe2(error_ends, O_CLOEXEC) != 0) {
      return {-1, "could not make a pipe for " + argv[0], {}};
    }
    error_read.reset(error_ends[0]);
    error_write.reset(error_ends[1]);
  }
  const pid_t pid = spawn(argv, environment_with(options.extra_env, options.unset_env),
                          {.input = -1,
                           .output = output_write.get(),
                           .error = error_write ? error_write.get() : output_write.get(),
                           .quiet = false,
                           .cwd = options.cwd.empty() ? nullptr : options.cwd.c_str()});
  // Unless the parent's write ends are closed, read_to_end would never see end of file.
  output_write.reset();
  error_write.reset();
  if (pid < 0) return {-1, "could not start " + argv[0], {}};
  CommandResult result{0, {}, {}};
  // Read before waiting: a child that fills a pipe buffer would otherwise block, and the wait
  // would never end.
  read_to_end({{output.get(), &result.output}, {error_read.get(), &result.errors}});
  const int status = wait_status(pid);
  // A death by signal gives -1; a crash from SIGSEGV gives -1, not 139.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// If a pipe fails, pid_ stays -1 and running() is false. The child's ends close when the
// constructor returns, so the parent holds only its own ends.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return;
  UniqueFd child_input(to_child[0]);
  input_.reset(to_child[1]);
  if (::pipe2(from_child, O_CLOEXEC) != 0) return;
  UniqueFd child_output(from_child[1]);
  output_.reset(from_child[0]);
  pid_ =
      spawn(argv, environment_with(options.extra_env),
            {.input = to_child[0], .output = from_child[1], .error = -1, .quiet = options.quiet});
}

// A pid of zero or less means it was never started or was already stopped.
ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a stopped process would not act on it
  if (!ended_within(pid_, kShutdownGrace)) ::kill(pid_, SIGKILL);
  // ended_within does not reap, so the child is reaped here whether it ended or was killed.
  wait_status(std::exchange(pid_, -1));
}

// There is no grace period: if the child ignores `signal`, this blocks in waitpid. output_ stays
// open.
int ChildProcess::stop(int signal) {
  if (pid_ <= 0) return 0;
  ::kill(pid_, signal);
  return wait_status(std::exchange(pid_, -1));
}

void ChildProcess::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

void ChildProcess::write(std::string_view text) {
  // Partial writes continue from where they stopped. An error returns with the rest unwritten.
  while (!text.empty()) {
    const ssize_t written = ::write(input_.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Lines already buffered are returned without touching the pipe: one read of "a\nb\n" answers two
// calls. Text after the last newline is never returned once the output ends.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // output_ is empty once the end has been read, so later calls answer only from the buffer.
    if (!output_ || left.count() <= 0) return std::nullopt;
    pollfd ready{.fd = output_.get(), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    std::array<char, 4096> chunk;
    const ssize_t got = ::read(output_.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      output_.reset();
      return std::nullopt;
    }
    buffer_.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace orvelle::testing
