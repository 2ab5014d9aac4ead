// Stands in for an update installer: writes one line to the file (or FIFO) named by
// ORVELLE_FAKE_INSTALLER_REPORT, saying whether it leads a session of its own and which
// arguments it got, separated by '|'.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* report = std::getenv("ORVELLE_FAKE_INSTALLER_REPORT");
  if (report == nullptr) return 2;
  std::string line = getsid(0) == getpid() ? "session-leader" : "in-parent-session";
  for (int i = 1; i < argc; ++i) {
    line += '|';
    line += argv[i];
  }
  line += '\n';
  // Never waits for a reader: a test that stopped listening gets nothing.
  const int out = open(report, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (out < 0) return 3;
  const bool written = write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return close(out) == 0 && written ? 0 : 4;
}
