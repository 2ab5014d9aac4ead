// The update flow and the schedule on the simulated shell, against a real HTTPS update host
// with minisign-signed installers.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "core/worker_threads.h"
#include "support/manual_clock.h"
#include "update_fixture.h"
#include "updates/schedule.h"
#include "updates/update_flow.h"

namespace orvelle::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::MessageKind;
using platform::sim::ShownDialog;
using platform::sim::SimApp;

constexpr char kQuestion[] =
    "Orvelle 0.2.0 is available (you have 0.1.0).\n\nInstall it now? Orvelle will restart.";

class UpdateFlow : public testing::UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    auto context = build_context();
    context.updater.endpoints = {host_.url(testing::kFeedPath)};
    context.updater.pubkey = key_->public_key();
    context.updater.test_ca_file = host_.ca_file();
    platform::ShellBuilder builder;
    builder.dialogs = true;
    builder.state.manage(std::make_shared<WorkerThreads>());
    platform::sim::SimOptions sim_options;
    sim_options.end_process = [](int) {};
    sim_options.current_exe = program_;
    app_ = SimApp::build(std::move(builder), std::move(context), std::move(sim_options)).value();
    ASSERT_TRUE(app_->start({}).has_value());
  }
  void TearDown() override {
    // Whatever is still open is declined, so that every check can end.
    if (app_) app_->dialogs().close_all();
    // The schedule stops before the clock it sleeps by goes: a check still under way holds the
    // app, which would otherwise outlive this test and let the schedule sleep once more. The
    // main loop turns meanwhile, for a check that ends through it.
    if (auto workers = app_ ? app_->state<WorkerThreads>().value_or(nullptr) : nullptr) {
      std::atomic<bool> stopped = false;
      std::jthread stopping([&stopped, workers] {
        workers->stop_all();
        stopped = true;
      });
      while (!stopped)
        app_->pump_until([&] { return stopped.load(); }, 100ms);
    }
    workers_.clear();
    app_.reset();
    if (protected_) set_immutable(program_, false);
    fs::permissions(bin_, fs::perms::owner_all);
    UpdateFixture::TearDown();
  }

  // As a package manager's install is to its user: the folder and the file closed to writing,
  // or, for root (whom permissions do not stop), the file marked immutable.
  bool make_unreplaceable() {
    if (::geteuid() == 0) {
      protected_ = set_immutable(program_, true);
    } else {
      fs::permissions(program_, fs::perms::owner_read | fs::perms::owner_exec);
      fs::permissions(bin_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    return ::access(program_.c_str(), W_OK) != 0;
  }
  static bool set_immutable(const fs::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  // A check as a worker runs it, counted so the test can wait for its end.
  void start_check(bool interactive) {
    std::lock_guard lock(mutex_);
    ++running_;
    workers_.emplace_back(
        [this, interactive, handle = app_->handle(), wake = std::weak_ptr<SimApp>(app_)]() mutable {
          check_for_updates(std::move(handle), interactive);
          {
            std::lock_guard lock(mutex_);
            --running_;
          }
          if (auto app = wake.lock()) (void)app->run_on_main([] {});  // wakes the pumping test
        });
  }
  bool checks_ended() {
    return app_->pump_until([this] {
      std::lock_guard lock(mutex_);
      return running_ == 0;
    });
  }
  bool dialogs_shown(std::size_t count) {
    return app_->pump_until([&] { return app_->dialogs().size() >= count; });
  }

  // What the schedule waits by: its waits end at once until a test makes it stand still.
  testing::ManualClock clock_;
  std::shared_ptr<SimApp> app_;
  bool protected_ = false;
  std::mutex mutex_;
  int running_ = 0;
  std::vector<std::jthread> workers_;
};

void expect_dialog(const ShownDialog& shown, const char* title, const std::string& text,
                   MessageKind kind, bool two_buttons = false) {
  EXPECT_TRUE(shown.blocking) << title;
  EXPECT_EQ(shown.dialog.title, title);
  EXPECT_EQ(shown.dialog.text, text);
  EXPECT_EQ(shown.dialog.kind, kind) << title;
  EXPECT_EQ(shown.dialog.buttons.has_value(), two_buttons) << title;
  if (two_buttons && shown.dialog.buttons) {
    EXPECT_EQ(shown.dialog.buttons->accept, "Install & Restart");
    EXPECT_EQ(shown.dialog.buttons->decline, "Later");
  }
}

TEST_F(UpdateFlow, UpToDateIsReportedOnlyWhenInteractive) {
  std::size_t shown = 0;
  for (const char* version : {"0.1.0", "0.0.9", "0.1.0-beta.1"}) {
    serve_feed(feed(version, "c2ln"));
    start_check(true);
    ASSERT_TRUE(dialogs_shown(shown + 1)) << version;
    expect_dialog(app_->dialogs()[shown], "You're up to date",
                  "Orvelle 0.1.0 is the latest version.", MessageKind::Info);
    app_->answer_dialog(shown++, true);
    ASSERT_TRUE(checks_ended());

    ::testing::internal::CaptureStderr();
    start_check(false);
    ASSERT_TRUE(checks_ended());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << version;
    EXPECT_EQ(app_->dialogs().size(), shown) << version;
  }
}

TEST_F(UpdateFlow, AFailedCheckIsAWarningOrALine) {
  serve_feed("{}", 404);
  start_check(true);
  ASSERT_TRUE(dialogs_shown(1));
  expect_dialog(app_->dialogs()[0], "Couldn't check for updates",
                "Please try again later.\n\n(Could not fetch a valid release JSON from the remote)",
                MessageKind::Warning);
  app_->answer_dialog(0, true);
  ASSERT_TRUE(checks_ended());

  ::testing::internal::CaptureStderr();
  start_check(false);
  ASSERT_TRUE(checks_ended());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[updates] check failed: Could not fetch a valid release JSON from the remote\n");
  EXPECT_EQ(app_->dialogs().size(), 1u);
}

TEST_F(UpdateFlow, LaterDownloadsNothing) {
  offer(key_->sign(installer_), installer_);
  ::testing::internal::CaptureStderr();
  start_check(true);
  ASSERT_TRUE(dialogs_shown(1));
  expect_dialog(app_->dialogs()[0], "Update available", kQuestion, MessageKind::Info, true);
  app_->answer_dialog(0, false);
  ASSERT_TRUE(checks_ended());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(app_->dialogs().size(), 1u);
  EXPECT_EQ(host_.request_count(testing::kDownloadPath), 0u);
  EXPECT_FALSE(app_->loop_ended());
}

TEST_F(UpdateFlow, AFailedVerificationIsReportedInBothModes) {
  const fs::path altered = files_ / "altered";
  testing::write_file(altered, testing::read_file(installer_) + "!");
  offer(key_->sign(installer_), altered);
  std::size_t shown = 0;
  for (bool interactive : {true, false}) {
    start_check(interactive);
    ASSERT_TRUE(dialogs_shown(shown + 1));
    app_->answer_dialog(shown++, true);
    ASSERT_TRUE(dialogs_shown(shown + 1));
    expect_dialog(app_->dialogs()[shown], "Update failed",
                  "The update couldn't be installed: The signature verification failed",
                  MessageKind::Error);
    app_->answer_dialog(shown++, true);
    ASSERT_TRUE(checks_ended());
  }
  EXPECT_FALSE(app_->loop_ended()) << "the program keeps running";
  EXPECT_TRUE(no_download_left());
  EXPECT_EQ(installer_report(0ms), std::nullopt);
}

TEST_F(UpdateFlow, AVerifiedInstallerStartsAndTheProgramEnds) {
  offer(key_->sign(installer_, "version:0.2.0"), installer_);
  start_check(true);
  ASSERT_TRUE(dialogs_shown(1));
  app_->answer_dialog(0, true);
  // The hand-over is decided on the main thread, with the exit it asks for.
  ASSERT_TRUE(app_->pump_until([&] { return app_->loop_ended(); }, 60s));
  EXPECT_EQ(installer_report(), handed_over());
  EXPECT_EQ(app_->exit_code(), 0);
  ASSERT_TRUE(checks_ended());
  EXPECT_EQ(app_->dialogs().size(), 1u) << "no dialog after the question";
}

// Quit while the schedule's download runs: the transfer ends at once, the worker can be stopped,
// and nothing is started.
TEST_F(UpdateFlow, QuitDuringADownloadCancelsItAndStartsNothing) {
  offer(key_->sign(installer_), installer_);
  // Far longer than any test may take: only cancelling ends it.
  host_.set_route(testing::kDownloadPath, {.body_file = installer_, .mode = "trickle", .size = 50});
  auto workers = app_->state<WorkerThreads>().value();
  ASSERT_TRUE(start_update_schedule(*app_, clock_).has_value());
  ASSERT_TRUE(dialogs_shown(1));
  clock_.stand_still();  // the day's pause after this check lasts
  app_->answer_dialog(0, true);
  ASSERT_TRUE(host_.wait_for_requests(testing::kDownloadPath, 1));

  app_->exit(0);  // what Quit does
  ASSERT_TRUE(app_->pump_until([&] { return app_->loop_ended(); }));
  workers->stop_all();  // what start-up does once the loop has ended: returns once the check has
  EXPECT_FALSE(workers->running(kScheduleWorker));
  EXPECT_EQ(installer_report(0ms), std::nullopt);
  EXPECT_TRUE(no_download_left());
  EXPECT_EQ(app_->dialogs().size(), 1u) << "nothing is reported to a program that is ending";
}

// Quit after the download has been verified, while the hand-over waits for the main thread: the
// two are settled in one order, Quit first here, so the new program, which holds the hand-over
// by then, is told not to go ahead, and nothing is left behind.
TEST_F(UpdateFlow, QuitBeforeTheHandOverStartsNothing) {
  offer(key_->sign(installer_), installer_);
  start_check(true);
  ASSERT_TRUE(dialogs_shown(1));
  app_->answer_dialog(0, true);
  // The loop is not run: the check goes as far as it can without it.
  ASSERT_TRUE(app_->wait_until([&] { return app_->tasks_queued() > 0; }, 60s));

  app_->exit(0);  // what Quit does
  ASSERT_TRUE(app_->pump_until([&] { return app_->loop_ended(); }));
  workers_.clear();  // the check has ended
  EXPECT_EQ(installer_report(0ms), std::nullopt);
  EXPECT_TRUE(no_download_left());
  EXPECT_EQ(app_->dialogs().size(), 1u) << "nothing is reported to a program that is ending";
}

// A program file this user may not replace: the check says so instead of offering to install,
// and downloads nothing.
TEST_F(UpdateFlow, AProgramThatCannotBeReplacedIsNotOfferedTheInstallation) {
  ASSERT_TRUE(make_unreplaceable()) << "the program's file could not be protected here";
  offer(key_->sign(installer_), installer_);
  for (bool interactive : {true, false}) {
    const std::size_t shown = app_->dialogs().size();
    start_check(interactive);
    ASSERT_TRUE(dialogs_shown(shown + 1));
    const auto& dialog = app_->dialogs()[shown];
    EXPECT_EQ(dialog.dialog.title, "Update available");
    EXPECT_EQ(dialog.dialog.kind, MessageKind::Info);
    EXPECT_FALSE(dialog.dialog.buttons.has_value()) << "one OK button, no Install & Restart";
    const std::string start =
        "Orvelle 0.2.0 is available (you have 0.1.0).\n\nOrvelle can't "
        "install it itself: " +
        program_.string() + " can't be replaced: ";
    EXPECT_TRUE(dialog.dialog.text.starts_with(start)) << dialog.dialog.text;
    EXPECT_TRUE(dialog.dialog.text.ends_with(". Update it the way you installed it."))
        << dialog.dialog.text;
    app_->answer_dialog(shown, true);
    ASSERT_TRUE(checks_ended());
  }
  EXPECT_EQ(host_.request_count(testing::kDownloadPath), 0u);
  EXPECT_TRUE(no_download_left());
}

// The program restarted after a replacement that failed says why, once.
TEST_F(UpdateFlow, AFailedReplacementIsReportedOnceAfterTheRestart) {
  report_failed_update(*app_);  // any other start: nothing
  auto context = build_context();
  context.updater.failed_update = "couldn't write /a/orvelle: No space left on device";
  platform::ShellBuilder builder;
  builder.dialogs = true;
  platform::sim::SimOptions sim_options;
  sim_options.end_process = [](int) {};
  auto restarted =
      SimApp::build(std::move(builder), std::move(context), std::move(sim_options)).value();
  ASSERT_TRUE(restarted->start({}).has_value());
  report_failed_update(*restarted);
  ASSERT_TRUE(restarted->pump_until([&] { return restarted->dialogs().size() >= 1; }));
  expect_dialog(restarted->dialogs()[0], "Update failed",
                "The update couldn't be installed: couldn't write /a/orvelle: No space left on "
                "device",
                MessageKind::Error);
  restarted->answer_dialog(0, true);
  EXPECT_EQ(app_->dialogs().size(), 0u);
}

// Clicks from the tray while a check from it runs or its question is open start nothing: one
// request, one question. Once that check has ended, the next click asks again; a scheduled
// check is not held back by one from the tray.
TEST_F(UpdateFlow, ClicksWhileACheckFromTheTrayRunsStartNothing) {
  offer(key_->sign(installer_), installer_);
  for (int click = 0; click < 200; ++click)
    start_interactive_check(*app_);
  ASSERT_TRUE(dialogs_shown(1));
  start_interactive_check(*app_);  // while the question is open
  start_check(false);
  ASSERT_TRUE(dialogs_shown(2));
  EXPECT_TRUE(host_.wait_for_requests(testing::kFeedPath, 2));
  app_->answer_dialog(1, false);
  ASSERT_TRUE(checks_ended());
  app_->answer_dialog(0, false);
  // The check's end reaches the main thread; clicks up to then start nothing either.
  ASSERT_TRUE(app_->pump_until([&] {
    start_interactive_check(*app_);
    return app_->dialogs().size() == 3;
  }));
  expect_dialog(app_->dialogs()[2], "Update available", kQuestion, MessageKind::Info, true);
  app_->answer_dialog(2, false);
  EXPECT_EQ(host_.request_count(testing::kFeedPath), 3u);
}

TEST_F(UpdateFlow, TheScheduleAsksWithoutAnyoneClicking) {
  offer(key_->sign(installer_), installer_);
  auto workers = app_->state<WorkerThreads>().value();
  ASSERT_TRUE(start_update_schedule(*app_, clock_).has_value());
  ASSERT_TRUE(dialogs_shown(1));
  clock_.stand_still();  // the day's pause after this check lasts
  EXPECT_EQ(clock_.since_start(clock_.now()), 60s) << "the first check comes a minute after start";
  expect_dialog(app_->dialogs()[0], "Update available", kQuestion, MessageKind::Info, true);
  ASSERT_TRUE(host_.wait_for_requests(testing::kFeedPath, 1));
  EXPECT_EQ(host_.request_count(testing::kFeedPath), 1u) << "the schedule waits for the answer";
  app_->answer_dialog(0, false);
  // Ending the program cuts the day-long pause short.
  workers.reset();
  app_.reset();
  EXPECT_EQ(host_.request_count(testing::kFeedPath), 1u);
  EXPECT_EQ(host_.request_count(testing::kDownloadPath), 0u);
}

TEST_F(UpdateFlow, AfterLaterTheNextCheckOffersTheSameVersion) {
  offer(key_->sign(installer_), installer_);
  ASSERT_TRUE(start_update_schedule(*app_, clock_).has_value());
  ASSERT_TRUE(dialogs_shown(1));
  app_->answer_dialog(0, false);
  ASSERT_TRUE(dialogs_shown(2));
  clock_.stand_still();  // no third check
  EXPECT_EQ(clock_.since_start(clock_.now()), 60s + kCheckPause);
  EXPECT_EQ(app_->dialogs()[1].dialog.text, kQuestion);
  EXPECT_TRUE(host_.wait_for_requests(testing::kFeedPath, 2));
}

}  // namespace
}  // namespace orvelle::updates
