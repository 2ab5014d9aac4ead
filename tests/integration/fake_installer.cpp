// Stands in for the downloaded program of an update (version 0.2.0, as its note says): takes the
// hand-over as the real program does (says "ready" on descriptor 3 and waits for "go"), then
// writes one line to the file (or FIFO) named by ORVELLE_FAKE_INSTALLER_REPORT, saying whether it
// leads a session of its own, which arguments it got and, when it got any descriptor beyond
// standard input, output, error and the two of the hand-over, "|extra-fds", separated by '|'.
// It removes its download first, as the real program does. Told not to go ahead, it reports
// nothing.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "updates/version_note.h"

ORVELLE_VERSION_NOTE("0.2.0");

namespace {

bool has_extra_descriptors() {
  for (int fd = 5; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) return true;
  }
  return false;
}

bool take_hand_over() {
  if (send(3, "ready\n", 6, MSG_NOSIGNAL) != 6) return false;
  std::string answer;
  char chunk[16];
  while (answer.size() < 3) {
    const ssize_t got = recv(3, chunk, sizeof(chunk), 0);
    if (got <= 0) return false;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  close(3);
  return answer == "go\n";
}

}  // namespace

int main(int argc, char** argv) {
  const bool extra_fds = has_extra_descriptors();  // before this program opens anything
  const char* report = std::getenv("ORVELLE_FAKE_INSTALLER_REPORT");
  if (report == nullptr) return 2;
  if (!take_hand_over()) return 0;
  std::string line = getsid(0) == getpid() ? "session-leader" : "in-parent-session";
  for (int i = 1; i < argc; ++i) {
    line += '|';
    line += argv[i];
  }
  if (extra_fds) line += "|extra-fds";
  line += '\n';
  // Its download goes before it reports, as the real program's goes before it runs.
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && self.parent_path().filename().string().starts_with(".orvelle-update-")) {
    std::filesystem::remove_all(self.parent_path(), error);
  }
  // Never waits for a reader: a test that stopped listening gets nothing.
  const int out = open(report, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (out < 0) return 3;
  const bool written = write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());

  return close(out) == 0 && written ? 0 : 4;
}
