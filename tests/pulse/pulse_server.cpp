#include "pulse/pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "platform/linux/unique_fd.h"

extern char** environ;

namespace orvelle::testing {

namespace {

using platform::linux_backend::UniqueFd;

constexpr int kReadyTimeoutMs = 30'000;

std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The environment with `extra` ("NAME=value") replacing or adding variables.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    variables[text.substr(0, text.find('='))] = text;
  }
  for (const auto& text : extra)
    variables[text.substr(0, text.find('='))] = text;
  std::vector<std::string> result;
  for (auto& [name, text] : variables)
    result.push_back(std::move(text));
  return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts)
    result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Forks and runs `argv`; `stdout_fd`, when not -1, becomes the child's standard output.
Result<pid_t> fork_exec(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
                        int stdout_fd, bool quiet = false) {
  auto env = environment_with(extra_env);
  auto argv_pointers = pointers(argv);
  auto env_pointers = pointers(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(system_error("fork"));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    if (stdout_fd >= 0) ::dup2(stdout_fd, STDOUT_FILENO);
    if (quiet && null >= 0) ::dup2(null, STDERR_FILENO);
    ::execvpe(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
  return pid;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names)
    text += (text.empty() ? "" : ",") + name;
  return text;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& extra_env, bool quiet) {
  auto pid = fork_exec(argv, extra_env, -1, quiet);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) stop(SIGKILL);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

int ChildProcess::stop(int signal) {
  if (pid_ <= 0) return 0;
  ::kill(pid_, signal);
  return wait_for(std::exchange(pid_, -1));
}

Result<std::string> run_command(const std::vector<std::string>& argv) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return fail(system_error("pipe"));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  auto pid = fork_exec(argv, {}, write_end.get());
  if (!pid) return std::unexpected(pid.error());
  write_end.reset();
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  const int status = wait_for(*pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(argv[0] + " failed with status " + std::to_string(status));
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
    output.pop_back();
  return output;
}

Result<std::unique_ptr<PulseServer>> PulseServer::start() {
  auto server = std::make_unique<PulseServer>(Key{});
  const auto& root = server->root_.path();
  for (const char* folder : {"home", "config", "runtime"}) {
    std::filesystem::create_directories(root / folder);
  }
  ::chmod((root / "runtime").c_str(), 0700);
  write_file(root / "server.pa",
             "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                 (root / "native").string() + "\n");
  write_file(root / "client.conf", "autospawn = no\n");
  // This process and the tools it starts talk only to this server, with folders of its own.
  server->env_.set("PULSE_SERVER", "unix:" + (root / "native").string());
  server->env_.set("PULSE_CLIENTCONFIG", (root / "client.conf").string());
  server->env_.set("HOME", (root / "home").string());
  server->env_.set("XDG_CONFIG_HOME", (root / "config").string());
  server->env_.set("XDG_RUNTIME_DIR", (root / "runtime").string());
  if (auto launched = server->launch(); !launched) return std::unexpected(launched.error());
  return server;
}

// Starts the server and waits for its readiness notice on a socket of our own.
Result<> PulseServer::launch() {
  const auto& root = root_.path();
  const auto notify_path = root / "notify";
  std::filesystem::remove(notify_path);
  UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!notify) return fail(system_error("socket"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, notify_path.c_str(), sizeof address.sun_path - 1);
  if (::bind(notify.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return fail(system_error("bind"));
  }

  auto server = ChildProcess::spawn(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
       "--disallow-exit", "--use-pid-file=no", "--log-target=stderr", "--log-level=error", "-F",
       (root / "server.pa").string()},
      {"NOTIFY_SOCKET=" + notify_path.string()});
  if (!server) return std::unexpected(server.error());
  server_ = std::make_unique<ChildProcess>(std::move(*server));

  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, server_->pid(), 0)));
  pollfd watched[] = {{notify.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(watched, process ? 2 : 1, kReadyTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail("pulseaudio did not report ready in time");
    if (watched[1].revents != 0) return fail("pulseaudio ended before it was ready");
    char message[256] = {};
    const ssize_t got = ::recv(notify.get(), message, sizeof message - 1, 0);
    if (got > 0 && std::strstr(message, "READY=1")) return {};
  }
}

PulseServer::~PulseServer() {
  stop();
}

Result<std::string> PulseServer::pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  return run_command(args);
}

Result<std::string> PulseServer::add_null_sink(const std::string& name,
                                               const std::string& description,
                                               const SinkShape& shape) {
  std::vector<std::string> args{"load-module",
                                "module-null-sink",
                                "sink_name=" + name,
                                "rate=48000",
                                "channels=" + std::to_string(shape.channel_map.size()),
                                "channel_map=" + joined(shape.channel_map),
                                "sink_properties=\"device.description='" + description + "'\""};
  if (!shape.format.empty()) args.push_back("format=" + shape.format);
  return pactl(std::move(args));
}

Result<> PulseServer::set_default_sink(const std::string& name) {
  auto done = pactl({"set-default-sink", name});
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<> PulseServer::unload_module(const std::string& index) {
  auto done = pactl({"unload-module", index});
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<> PulseServer::play_tone(const std::string& sink, float hz) {
  const auto tone = root_.path() / "tone.wav";
  auto made = run_command({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(),
                           "synth", "60", "sine", std::to_string(hz), "vol", "0.5"});
  if (!made) return std::unexpected(made.error());
  // Quiet: it complains on its way out when the server goes.
  auto player = ChildProcess::spawn({"paplay", "--device=" + sink, tone.string()}, {}, true);
  if (!player) return std::unexpected(player.error());
  player_ = std::make_unique<ChildProcess>(std::move(*player));
  return {};
}

Result<> PulseServer::play_samples(const std::string& sink, const ChannelMap& channel_map,
                                   const std::vector<float>& samples) {
  stop_playing();  // before its file is written again
  const auto file = root_.path() / "samples.raw";
  write_file(file, std::string(reinterpret_cast<const char*>(samples.data()),
                               samples.size() * sizeof(float)));
  // A short playback buffer: the samples reach the sink's monitor at once, rather than after
  // the seconds that pacat buffers by default.
  auto player = ChildProcess::spawn(
      {"pacat", "--playback", "--raw", "--latency-msec=20", "--format=float32ne", "--rate=48000",
       "--channels=" + std::to_string(channel_map.size()), "--channel-map=" + joined(channel_map),
       "--device=" + sink, file.string()},
      {}, true);
  if (!player) return std::unexpected(player.error());
  player_ = std::make_unique<ChildProcess>(std::move(*player));
  return {};
}

void PulseServer::stop_playing() {
  player_.reset();
}

void PulseServer::freeze() {
  if (server_) ::kill(server_->pid(), SIGSTOP);
}

void PulseServer::thaw() {
  if (server_) ::kill(server_->pid(), SIGCONT);
}

void PulseServer::stop() {
  thaw();  // a stopped process would not end
  if (server_) server_->stop(SIGTERM);
  server_.reset();
  player_.reset();
}

Result<> PulseServer::restart() {
  stop();
  return launch();
}

}  // namespace orvelle::testing
