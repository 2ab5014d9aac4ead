#include "updates/update_flow.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "updates/self_install.h"
#include "updates/updater.h"

namespace orvelle::updates {

namespace {

using platform::App;
using platform::MessageDialog;
using platform::MessageKind;

// Shows a dialog and waits until it is closed; false when the app is already gone.
bool show_and_wait(const std::weak_ptr<App>& weak, MessageDialog dialog) {
  auto app = weak.lock();
  return app && app->dialogs().show_blocking(std::move(dialog));
}

void report_failed_check(const std::weak_ptr<App>& weak, bool interactive,
                         const std::string& message) {
  if (weak.expired()) return;  // the program is ending; nobody is left to tell
  if (interactive) {
    show_and_wait(weak, {.title = "Couldn't check for updates",
                         .text = "Please try again later.\n\n(" + message + ")",
                         .kind = MessageKind::Warning});
  } else {
    const std::string line = "[updates] check failed: " + message + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

// The apps whose interactive check runs now, from the click until its last dialog is closed.
// Held by owner, so that an app that is gone is never taken for a new one. Each claim keeps the
// register alive: a check's task may end after the process's statics are gone.
class InteractiveChecks : public std::enable_shared_from_this<InteractiveChecks> {
 public:
  // A claim on the app's one interactive check; none while another runs.
  class Claim {
   public:
    Claim(std::shared_ptr<InteractiveChecks> checks, std::weak_ptr<App> app)
        : checks_(std::move(checks)), app_(std::move(app)) {}
    ~Claim() {
      std::lock_guard lock(checks_->mutex_);
      checks_->running_.erase(app_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    const std::shared_ptr<InteractiveChecks> checks_;
    const std::weak_ptr<App> app_;
  };

  static std::shared_ptr<InteractiveChecks> instance() {
    static const auto checks = std::make_shared<InteractiveChecks>();
    return checks;
  }

  std::shared_ptr<Claim> claim(const std::shared_ptr<App>& app) {
    std::lock_guard lock(mutex_);
    if (!running_.insert(app).second) return nullptr;
    return std::make_shared<Claim>(shared_from_this(), app);
  }

 private:
  std::mutex mutex_;
  std::set<std::weak_ptr<App>, std::owner_less<std::weak_ptr<App>>> running_;
};

}  // namespace

bool ask_install_update(App& app, std::string message) {
  return app.dialogs().show_blocking(
      {.title = "Update available",
       .text = std::move(message),
       .kind = MessageKind::Info,
       .buttons = platform::DialogButtons{.accept = "Install & Restart", .decline = "Later"}});
}

void check_for_updates(platform::AppHandle app, bool interactive) {
  const std::string current = app->context().identity.version;
  const platform::UpdaterSettings settings = app->context().updater;
  const auto program = app->paths().current_exe();
  const std::weak_ptr<App> weak = app;
  app.reset();
  // Quit (or another check's hand-over) ends every transfer at once and starts nothing more.
  const Cancelled cancelled = [&weak] {
    auto alive = weak.lock();
    return !alive || alive->exiting();
  };

  auto updater = Updater::create(settings, current, program.value_or(std::filesystem::path()));
  if (!updater) return report_failed_check(weak, interactive, updater.error().message);
  auto offered = updater->check(cancelled);
  if (!offered) return report_failed_check(weak, interactive, offered.error().message);

  if (!*offered) {
    if (interactive) {
      show_and_wait(weak, {.title = "You're up to date",
                           .text = "Orvelle " + current + " is the latest version.",
                           .kind = MessageKind::Info});
    }
    return;
  }

  const OfferedUpdate& update = **offered;
  const std::string available =
      "Orvelle " + update.version + " is available (you have " + current + ").";
  // A program this user may not replace (installed by a package manager) is not offered an
  // installation that can only fail: the dialog says why, and nothing is downloaded.
  const Result<> replaceable =
      program ? check_replaceable(*program) : Result<>(std::unexpected(program.error()));
  if (!replaceable) {
    show_and_wait(weak,
                  {.title = "Update available",
                   .text = available + "\n\nOrvelle can't install it itself: " +
                           replaceable.error().message + ". Update it the way you installed it.",
                   .kind = MessageKind::Info});
    return;
  }
  const std::string question = available + "\n\nInstall it now? Orvelle will restart.";
  if (auto handle = weak.lock(); !handle || !ask_install_update(*handle, question)) return;

  // Decided on the main thread, where Quit runs and where the exit is asked for in the same
  // task: once the new program has started this one is ending, and after a Quit nothing starts.
  const HandOver hand_over = [&weak](const StartNewProgram& start) -> Result<> {
    auto app = weak.lock();
    if (!app) return fail(kInstallCancelled);
    auto decided = app->run_on_main_and_wait([&app, &start]() -> Result<> {
      if (app->exiting()) return fail(kInstallCancelled);
      auto started = start();
      // The new program runs; it waits for this one to end, then takes its place.
      if (started) app->exit(0);
      return started;
    });
    if (!decided) return fail(kInstallCancelled);  // the loop has ended
    return *decided;
  };
  if (auto installed = updater->download_and_install(update, cancelled, hand_over); !installed) {
    if (cancelled()) return;  // the program is ending; nobody is left to tell
    show_and_wait(weak, {.title = "Update failed",
                         .text = "The update couldn't be installed: " + installed.error().message,
                         .kind = MessageKind::Error});
    return;
  }
}

void report_failed_update(App& app) {
  const std::string& reason = app.context().updater.failed_update;
  if (reason.empty()) return;
  app.runtime().spawn([weak = std::weak_ptr<App>(app.handle()), reason] {
    show_and_wait(weak, {.title = "Update failed",
                         .text = "The update couldn't be installed: " + reason,
                         .kind = MessageKind::Error});
  });
}

void start_interactive_check(App& app) {
  // One bus call can carry hundreds of clicks: while a check from the tray runs, or its dialog
  // is open, another click starts nothing.
  auto claim = InteractiveChecks::instance()->claim(app.handle());
  if (!claim) return;
  app.runtime().spawn([handle = app.handle(), claim = std::move(claim)]() mutable {
    const std::weak_ptr<App> weak = handle;
    check_for_updates(std::move(handle), true);
    // Given back on the main thread, in turn with the clicks handled there; where the loop has
    // ended, with the task.
    if (auto app = weak.lock()) (void)app->run_on_main([claim = std::move(claim)] {});
  });
}

}  // namespace orvelle::updates
