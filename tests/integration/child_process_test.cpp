// The test helpers that run other programs: how a command's two output streams come back, and
// how a child process is ended with its object.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scoped_env.h"

namespace orvelle::testing {
namespace {

// Each stream written past a pipe's buffer: reading one stream to its end before the other would
// leave the command blocked on the other for ever.
TEST(RunCommand, StandardErrorMergedOrApart) {
  const std::string big(200'000, 'o');
  const std::vector<std::string> argv{
      "sh", "-c", "head -c 200000 /dev/zero | tr '\\0' o; echo; echo warned >&2; exit 3"};
  struct Case {
    ErrorStream errors;
    std::string output;
    std::string error_text;
  };
  const Case cases[] = {
      {ErrorStream::with_output, big + "\nwarned\n", ""},
      {ErrorStream::apart, big + "\n", "warned\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errors == ErrorStream::apart ? "apart" : "with the output");
    const auto result = run_command(argv, c.errors);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.output.size(), c.output.size());
    EXPECT_TRUE(result.output == c.output) << result.output.substr(result.output.size() - 20);
    EXPECT_EQ(result.errors, c.error_text);
  }
}

// A child is asked to end first, so that it cleans up as it would at a log-out, stopped or not;
// one that will not end is killed all the same.
TEST(ChildProcess, EndsWithItsObjectAfterItsCleanUp) {
  struct Case {
    const char* name;
    const char* on_term;  // the shell's trap for SIGTERM
    bool stopped;         // SIGSTOPped when its object goes
    bool cleans_up;
  };
  const Case cases[] = {
      {"running", "echo clean > \"$0\"; exit 0", false, true},
      {"stopped", "echo clean > \"$0\"; exit 0", true, true},
      {"ignoring the request", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto mark = dir.path() / "cleaned";
    pid_t pid = -1;
    {
      // Its standard input stays open, so `read` waits until the signal comes.
      ChildProcess child({"sh", "-c",
                          std::string("trap '") + c.on_term + "' TERM; echo ready; read line",
                          mark.string()});
      ASSERT_TRUE(child.running());
      ASSERT_EQ(child.read_line(), "ready");
      pid = child.pid();
      if (c.stopped) child.signal(SIGSTOP);
    }
    EXPECT_EQ(std::filesystem::exists(mark), c.cleans_up);
    // Ended and reaped: no longer a child of this process.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace
}  // namespace orvelle::testing
