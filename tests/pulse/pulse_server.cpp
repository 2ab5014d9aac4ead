/*
 * Starts a private PulseAudio daemon for tests and drives it through command-line tools. start
 * builds a folder tree, writes a startup script that opens one native socket, points this
 * process's environment at that socket and those folders, then calls launch. launch runs the
 * daemon and blocks until the daemon sends READY=1 over a datagram socket named in NOTIFY_SOCKET.
 * Sink and module changes go through pactl via checked_output, and playback runs as a separate
 * child held in player_. restart reuses the same folder, so the socket path clients were given
 * stays valid.
 */
#include "pulse/pulse_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "backends/linux/unique_fd.h"

namespace orvelle::testing {

namespace {

using platform::linux_backend::UniqueFd;

// Each wait in launch's loop gets the full 30 seconds again, so notify messages other than READY=1
// stretch the total wait.
constexpr int kReadyTimeoutMs = 30'000;

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Comma-separated with no trailing comma: {"front-left", "lfe"} gives "front-left,lfe", and an
// empty list gives "".
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names)
    text += (text.empty() ? "" : ",") + name;
  return text;
}

// Runs `argv` to its end; its standard output without the closing line break (what it warns
// of is no part of what is parsed), or a failure that quotes both.
Result<std::string> checked_output(const std::vector<std::string>& argv) {
  // Standard error is collected apart, so only standard output becomes the result; on a non-zero
  // status the message quotes the errors, then the output.
  auto result = run_command(argv, ErrorStream::apart);
  if (result.exit_code != 0) {
    return fail(argv[0] + " failed with status " + std::to_string(result.exit_code) + ": " +
                result.errors + result.output);
  }
  // Trims any run of trailing line breaks and spaces, so pactl's "12\n" becomes the bare module
  // index "12".
  while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == ' '))
    result.output.pop_back();
  return result.output;
}

}  // namespace

Result<std::unique_ptr<PulseServer>> PulseServer::start() {
  // Key is private, so only PulseServer's own members can make one; make_unique still reaches the
  // public constructor that takes it.
  auto server = std::make_unique<PulseServer>(Key{});
  const auto& root = server->root_.path();
  // Folders for the daemon's HOME, config and XDG runtime settings; the runtime one is then
  // limited to its owner, the mode XDG runtime folders are expected to have.
  for (const char* folder : {"home", "config", "runtime"}) {
    std::filesystem::create_directories(root / folder);
  }
  ::chmod((root / "runtime").c_str(), 0700);
  // The daemon's only script loads the native protocol on root/native with anonymous auth, the
  // same path that PULSE_SERVER names below.
  write_file(root / "server.pa",
             "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                 (root / "native").string() + "\n");
  // With autospawn off, a client that finds the server gone or stopped fails instead of starting a
  // daemon of its own.
  write_file(root / "client.conf", "autospawn = no\n");
  // This process and the tools it starts talk only to this server, with folders of its own.
  server->env_.set("PULSE_SERVER", "unix:" + (root / "native").string());
  server->env_.set("PULSE_CLIENTCONFIG", (root / "client.conf").string());
  server->env_.set("HOME", (root / "home").string());
  server->env_.set("XDG_CONFIG_HOME", (root / "config").string());
  server->env_.set("XDG_RUNTIME_DIR", (root / "runtime").string());
  // On failure the error is passed on and the half-built server is destroyed, and its destructor
  // runs stop.
  if (auto launched = server->launch(); !launched) return std::unexpected(launched.error());
  return server;
}

// Starts the server and waits for its readiness notice on a socket of our own.
Result<> PulseServer::launch() {
  const auto& root = root_.path();
  const auto notify_path = root / "notify";
  // A notify socket left from an earlier launch, as on restart, would make bind fail because the
  // path is in use.
  std::filesystem::remove(notify_path);
  UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!notify) return fail(system_error("socket"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, notify_path.c_str(), sizeof address.sun_path - 1);
  if (::bind(notify.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return fail(system_error("bind"));
  }

  // -n skips the default script so only server.pa runs; NOTIFY_SOCKET tells the daemon where to
  // send its systemd-style readiness message.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                               "--system=false", "--disallow-exit", "--use-pid-file=no",
                               "--log-target=stderr", "--log-level=error", "-F",
                               (root / "server.pa").string()},
      ChildOptions{.extra_env = {"NOTIFY_SOCKET=" + notify_path.string()}});
  if (!server_->running()) return fail("pulseaudio could not be started");

  // A pidfd becomes readable when the process ends; if pidfd_open fails, the descriptor is invalid
  // and only the notify socket is polled below.
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, server_->pid(), 0)));
  pollfd watched[] = {{notify.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(watched, process ? 2 : 1, kReadyTimeoutMs);
    // A signal that interrupts poll is not a timeout, so the loop polls again.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail("pulseaudio did not report ready in time");
    // Checked before reading, so an exit is reported even when a message arrives in the same
    // wake-up.
    if (watched[1].revents != 0) return fail("pulseaudio ended before it was ready");
    // Zeroed and read one byte short, so the text is always NUL-terminated for strstr; empty reads
    // and other notify messages just loop.
    char message[256] = {};
    const ssize_t got = ::recv(notify.get(), message, sizeof message - 1, 0);
    if (got > 0 && std::strstr(message, "READY=1")) return {};
  }
}

PulseServer::~PulseServer() {
  stop();
}

// Prepends the tool's name; the module index or any other output comes back trimmed.
Result<std::string> PulseServer::pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  return checked_output(args);
}

Result<std::string> PulseServer::add_null_sink(const std::string& name,
                                               const std::string& description,
                                               const SinkShape& shape) {
  // With the default shape this passes channels=2 and channel_map=front-left,front-right; the
  // description is quoted so its spaces survive the module argument parser.
  std::vector<std::string> args{"load-module",
                                "module-null-sink",
                                "sink_name=" + name,
                                "rate=48000",
                                "channels=" + std::to_string(shape.channel_map.size()),
                                "channel_map=" + joined(shape.channel_map),
                                "sink_properties=\"device.description='" + description + "'\""};
  // An empty format leaves the argument out, so the server picks its default.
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
  // Writes a 60-second, 16-bit stereo sine at 48000 Hz; sox must exit with status 0, or the call
  // fails before any player starts.
  auto made = checked_output({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(),
                              "synth", "60", "sine", std::to_string(hz), "vol", "0.5"});
  if (!made) return std::unexpected(made.error());
  // Quiet: it complains on its way out when the server goes.
  player_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"paplay", "--device=" + sink, tone.string()},
      ChildOptions{.quiet = true});
  if (!player_->running()) return fail("paplay could not be started");
  return {};
}

Result<> PulseServer::play_samples(const std::string& sink, const ChannelMap& channel_map,
                                   const std::vector<float>& samples) {
  stop_playing();  // before its file is written again
  const auto file = root_.path() / "samples.raw";
  // The raw bytes of the floats in this machine's order, matching float32ne below: two channels of
  // 480 frames are 960 floats, 3840 bytes, 10 ms.
  write_file(file, std::string(reinterpret_cast<const char*>(samples.data()),
                               samples.size() * sizeof(float)));
  // A short playback buffer: the samples reach the sink's monitor at once, rather than after
  // the seconds that pacat buffers by default.
  player_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          "pacat", "--playback", "--raw", "--latency-msec=20", "--format=float32ne", "--rate=48000",
          "--channels=" + std::to_string(channel_map.size()),
          "--channel-map=" + joined(channel_map), "--device=" + sink, file.string()},
      ChildOptions{.quiet = true});
  if (!player_->running()) return fail("pacat could not be started");
  return {};
}

void PulseServer::stop_playing() {
  player_.reset();
}

void PulseServer::freeze() {
  // Does nothing after stop, when no server child remains.
  if (server_) server_->signal(SIGSTOP);
}

void PulseServer::thaw() {
  if (server_) server_->signal(SIGCONT);
}

void PulseServer::stop() {
  thaw();  // a stopped process would not end
  if (server_) server_->stop(SIGTERM);
  // Leaves server_ empty, so freeze, thaw and stop do nothing until restart launches a new daemon.
  server_.reset();
  player_.reset();
}

// The folder, script and socket path are the same, but the daemon starts from the script alone, so
// earlier sinks and modules are gone.
Result<> PulseServer::restart() {
  stop();
  return launch();
}

}  // namespace orvelle::testing
