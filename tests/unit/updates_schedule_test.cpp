// The update flow's failures before any feed is read, and the schedule, against loopback
// sockets that refuse connections or accept them and never answer.
#include "updates/schedule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/startup.h"
#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "core/worker_threads.h"
#include "support/manual_clock.h"
#include "support/scoped_env.h"
#include "updates/update_flow.h"

namespace orvelle::updates {
namespace {

using namespace std::chrono_literals;
using platform::MessageKind;
using platform::sim::SimApp;

// A TCP listener on 127.0.0.1 that accepts connections and says nothing.
class SilentHost {
 public:
  // The value-initialised address leaves sin_port at zero, so bind lets the kernel pick a free
  // loopback port; getsockname then reads the chosen port back into address, and url() names that
  // port.
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  // Closes the connections still held before the listener itself, so any client still waiting sees
  // its connection end.
  ~SilentHost() {
    for (int connection : held_)
      ::close(connection);
    ::close(fd_);
  }
  // The https scheme gets past the updater's HTTPS-only rule (see the http case below); since the
  // listener never writes a byte, a request to this address stalls once connected.
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/updates/latest.json";
  }
  // Waits for the next connection (a generous limit stands in for "never"); keeps it open.
  bool accept_one(std::chrono::milliseconds limit = 60s) {
    // poll waits at most limit milliseconds; a result other than 1 means no connection arrived in
    // time.
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    // The accepted descriptor is held in held_, so the client's request stays open until
    // drop_connections or the destructor closes it; a negative accept4 result makes the call
    // return false.
    held_.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    return held_.back() >= 0;
  }
  // With a zero limit poll returns at once, so this tells whether a client has connected without
  // waiting; a waiting connection is accepted and held like any other.
  bool connection_waiting() { return accept_one(0ms); }
  // Closes the connections accepted so far: their requests fail.
  void drop_connections() {
    // Closing the server's side ends each pending request, which the schedule test uses to make
    // the first check fail.
    for (int connection : held_)
      ::close(connection);
    held_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

// An address on which nothing listens.
std::string refused_url() {
  // Binds an ephemeral loopback port just to learn its number, then closes the socket without
  // listening, so a connection to the returned URL is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/updates/latest.json";
}

// The 60s default first wait is the value the schedule test expects at its first check; dialogs
// are enabled so they are recorded, and WorkerThreads is put in the app state for the schedule
// tests to fetch.
std::shared_ptr<SimApp> make_app(std::vector<std::string> endpoints, std::string version = "0.1.0",
                                 std::chrono::milliseconds first_check_wait = 60s) {
  auto context = build_context();
  context.updater.endpoints = std::move(endpoints);
  context.identity.version = std::move(version);
  context.updater.first_check_wait = first_check_wait;
  platform::ShellBuilder builder;
  builder.dialogs = true;
  builder.state.manage(std::make_shared<WorkerThreads>());
  // value() throws if the simulated app can't be built, failing the test.
  return SimApp::build(std::move(builder), std::move(context)).value();
}

// Runs a check on a worker, as the runtime would, and waits for its end while the test's main
// thread pumps the loop.
void run_check(const std::shared_ptr<SimApp>& app, bool interactive) {
  // done is written by the worker and read by the pump's predicate, so every access takes the
  // mutex.
  bool done = false;
  std::mutex mutex;
  std::jthread worker([&, handle = app->handle(), wake = app.get()]() mutable {
    check_for_updates(std::move(handle), interactive);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    (void)wake->run_on_main([] {});  // wakes the pumping test
  });
  // Each pump pass answers the newest dialog, so a blocking dialog doesn't keep the worker
  // waiting; the assertion fails if the check hasn't ended within 60s.
  ASSERT_TRUE(app->pump_until(
      [&] {
        if (app->dialogs().size() > 0) app->answer_dialog(app->dialogs().size() - 1, true);
        std::lock_guard lock(mutex);
        return done;
      },
      60s));
}

TEST(UpdateCheckFailure, IsAWarningDialogWhenInteractive) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string version;
    std::string message;  // its beginning
  };
  // Each case fails before any feed is read: a refused connection, no endpoints, a plain http
  // endpoint, and an installed version "0.1" that lacks a patch number.
  const Case cases[] = {
      {{refused_url()}, "0.1.0", "Failed to connect to 127.0.0.1 port "},
      {{}, "0.1.0", "Updater does not have any endpoints set."},
      {{"http://127.0.0.1:1/updates/latest.json"},
       "0.1.0",
       "the update endpoint must be an HTTPS address: http://127.0.0.1:1/updates/latest.json"},
      {{refused_url()}, "0.1", "`0.1` is not a semantic version"},
  };
  for (const auto& c : cases) {
    auto app = make_app(c.endpoints, c.version);
    run_check(app, true);
    const auto shown = app->dialogs().shown();
    ASSERT_EQ(shown.size(), 1u) << c.message;
    const auto& dialog = shown[0].dialog;
    EXPECT_TRUE(shown[0].blocking);
    EXPECT_EQ(dialog.title, "Couldn't check for updates");
    EXPECT_EQ(dialog.kind, MessageKind::Warning);
    EXPECT_FALSE(dialog.buttons.has_value());
    // Only the message's beginning is compared, because the connection error goes on with the port
    // and further detail.
    EXPECT_TRUE(dialog.text.starts_with("Please try again later.\n\n(" + c.message)) << dialog.text;
    EXPECT_TRUE(dialog.text.ends_with(")")) << dialog.text;
  }
}

TEST(UpdateCheckFailure, IsOneLineWhenScheduled) {
  auto app = make_app({refused_url()});
  ::testing::internal::CaptureStderr();
  // The temporary jthread is joined at once, so the check runs off the main thread yet ends before
  // stderr is read back.
  std::jthread([handle = app->handle()]() mutable {
    run_scheduled_check(std::move(handle));
  }).join();
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written.starts_with("[updates] check failed: Failed to connect to 127.0.0.1 port "))
      << written;
  EXPECT_TRUE(written.ends_with("\n"));
  // Exactly one newline: the failure is one line of text and nothing else is written.
  EXPECT_EQ(std::ranges::count(written, '\n'), 1);
  EXPECT_TRUE(app->dialogs().empty());
}

TEST(UpdateSchedule, ChecksAfterTheFirstWaitThenAfterEachPause) {
  SilentHost host;
  auto app = make_app({host.url()});
  testing::ManualClock clock;
  ::testing::internal::CaptureStderr();
  // Holding WorkerThreads here keeps it alive until it is reset on purpose, before the app, at the
  // end.
  auto workers = app->state<WorkerThreads>().value();
  ASSERT_TRUE(start_update_schedule(*app, clock).has_value());
  // A second start fails even with another clock, so a program runs only one schedule.
  EXPECT_FALSE(start_update_schedule(*app).has_value()) << "one schedule per program";

  // The clock stands still while a check runs: its readings are when each one began.
  ASSERT_TRUE(host.accept_one());
  // 60s is make_app's default first wait.
  EXPECT_EQ(clock.since_start(clock.now()), 60s) << "a minute after start";
  // The first check fails here and writes its one stderr line.
  host.drop_connections();  // the first check fails
  ASSERT_TRUE(host.accept_one()) << "the next check follows the pause";
  // The pause is measured from when the first check ended, and the clock stood still during that
  // check, so the reading is 60s + 24h.
  EXPECT_EQ(clock.since_start(clock.now()), 60s + 24h) << "a day after the first one ended";
  // The second check now waits on an answer that never comes; the program ends meanwhile.
  clock.stand_still();
  workers.reset();
  // Dropping the app ends the program while the second check still waits on the silent host.
  app.reset();
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written.starts_with("[updates] check failed: ")) << written;
  EXPECT_EQ(std::ranges::count(written, '\n'), 1) << "a check cut short by the end says nothing";
}

TEST(UpdateSchedule, TheFirstWaitComesFromTheUpdaterSettings) {
  SilentHost host;
  // A 5ms first wait, read back from the clock at the first connection.
  auto app = make_app({host.url()}, "0.1.0", 5ms);
  testing::ManualClock clock;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_update_schedule(*app, clock).has_value());
  ASSERT_TRUE(host.accept_one());
  EXPECT_EQ(clock.since_start(clock.now()), 5ms);
  clock.stand_still();
  app.reset();
  (void)::testing::internal::GetCapturedStderr();
}

TEST(UpdateSchedule, EndingDuringTheFirstWaitMakesNoRequest) {
  SilentHost host;
  auto app = make_app({host.url()});
  testing::ManualClock clock;
  // Made to stand still before the start, so the clock never reaches the first check.
  clock.stand_still();  // the first wait lasts until the end
  ASSERT_TRUE(start_update_schedule(*app, clock).has_value());
  app.reset();  // joins the schedule, which is asleep
  // No client ever connected, since the schedule was joined while still asleep.
  EXPECT_FALSE(host.connection_waiting());
}

TEST(UpdateSchedule, TheSetUpHookStartsIt) {
  testing::TempDir root;
  testing::ScopedEnv env;
  // The environment sends config, home and temporary files into the temporary root, and the unset
  // variable keeps its value out of the start.
  env.set("XDG_CONFIG_HOME", (root.path() / "config").string());
  env.set("HOME", (root.path() / "home").string());
  env.set("TMPDIR", root.path().string());
  env.unset("ORVELLE_DEMO");
  auto app = SimApp::build(assemble_shell(), build_context()).value();
  ASSERT_TRUE(app->start({}).has_value());
  // After start, the worker named kScheduleWorker is running, so starting the app began the
  // schedule.
  EXPECT_TRUE(app->state<WorkerThreads>().value()->running(kScheduleWorker));
}

}  // namespace
}  // namespace orvelle::updates
