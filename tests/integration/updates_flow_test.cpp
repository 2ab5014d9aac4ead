// The update flow and the schedule on the simulated shell, against a real HTTPS update host
// with minisign-signed installers.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "config/context.h"
#include "platform/sim/sim_shell.h"
#include "shell/worker_threads.h"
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
    app_ = SimApp::build(std::move(builder), std::move(context), std::move(sim_options)).value();
    ASSERT_TRUE(app_->start({}).has_value());
  }
  void TearDown() override {
    // Whatever is still open is declined, so that every check can end.
    if (app_) app_->dialogs().close_all();
    workers_.clear();
    app_.reset();
    UpdateFixture::TearDown();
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

  std::shared_ptr<SimApp> app_;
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
  const fs::path altered = files_ / "altered.AppImage";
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
  EXPECT_TRUE(temp_is_empty());
  EXPECT_EQ(installer_report(0ms), std::nullopt);
}

TEST_F(UpdateFlow, AVerifiedInstallerStartsAndTheProgramEnds) {
  offer(key_->sign(installer_, "version:0.2.0"), installer_);
  start_check(true);
  ASSERT_TRUE(dialogs_shown(1));
  app_->answer_dialog(0, true);
  EXPECT_EQ(installer_report(), "session-leader|/P|/UPDATE\n");
  ASSERT_TRUE(app_->pump_until([&] { return app_->loop_ended(); }));
  EXPECT_EQ(app_->exit_code(), 0);
  ASSERT_TRUE(checks_ended());
  EXPECT_EQ(app_->dialogs().size(), 1u) << "no dialog after the question";
}

TEST_F(UpdateFlow, TwoQuickClicksAskTwice) {
  offer(key_->sign(installer_), installer_);
  start_interactive_check(*app_);
  start_interactive_check(*app_);
  ASSERT_TRUE(dialogs_shown(2));
  for (std::size_t i = 0; i < 2; ++i)
    expect_dialog(app_->dialogs()[i], "Update available", kQuestion, MessageKind::Info, true);
  EXPECT_EQ(host_.request_count(testing::kFeedPath), 2u);
  app_->answer_dialog(0, false);
  app_->answer_dialog(1, false);
}

TEST_F(UpdateFlow, TheScheduleAsksWithoutAnyoneClicking) {
  offer(key_->sign(installer_), installer_);
  auto workers = app_->state<WorkerThreads>().value();
  ASSERT_TRUE(start_update_schedule(*app_, {.first_wait = 0ms, .pause = 24h}).has_value());
  ASSERT_TRUE(dialogs_shown(1));
  expect_dialog(app_->dialogs()[0], "Update available", kQuestion, MessageKind::Info, true);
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
  ASSERT_TRUE(start_update_schedule(*app_, {.first_wait = 0ms, .pause = 1ms}).has_value());
  ASSERT_TRUE(dialogs_shown(1));
  app_->answer_dialog(0, false);
  ASSERT_TRUE(dialogs_shown(2));
  EXPECT_EQ(app_->dialogs()[1].dialog.text, kQuestion);
  EXPECT_EQ(host_.request_count(testing::kFeedPath), 2u);
}

}  // namespace
}  // namespace orvelle::updates
