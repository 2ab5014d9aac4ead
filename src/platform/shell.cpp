/*
 * Implements the lifecycle every backend shares: App owns the window map, the run-event handler
 * and the exit code, and a derived backend supplies the *_impl hooks that make, close and pump
 * native windows. run calls start, which builds the configured windows through window_builder and
 * RecordWindowBuilder::build, runs the set-up hook and delivers Ready; the backend loop then runs
 * until end_loop closes the main queue. The loop counts as ended exactly when the main queue is
 * closed, and after that window, screen, second-start and exit events are dropped. An exit goes
 * from exit through the main queue to request_exit, where the handler may prevent it.
 */
#include "platform/shell.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/checked_event.h"
#include "platform/invoke.h"
#include "platform/main_queue.h"

namespace orvelle::platform {

// Keeps the record and, when built, asks the application that made it to create the window, as
// long as that application still exists.
class RecordWindowBuilder final : public WindowBuilder {
 public:
  RecordWindowBuilder(std::weak_ptr<App> app, WindowConfig config)
      : app_(std::move(app)), config_(std::move(config)) {}
  // The app is held weakly, so a builder kept after the app is gone fails instead of keeping it
  // alive; create_window then makes the main-thread, loop and label checks.
  Result<std::shared_ptr<Window>> build() override {
    auto app = app_.lock();
    if (!app) return fail("the application is gone");
    return app->create_window(config_);
  }

 private:
  std::weak_ptr<App> app_;
  WindowConfig config_;
};

App::App(ShellBuilder builder, Context context, std::shared_ptr<MainQueue> main_queue,
         EndProcess end_process)
    : builder_(std::move(builder)),
      context_(std::make_shared<const Context>(std::move(context))),
      main_queue_(std::move(main_queue)),
      end_process_(std::move(end_process)) {}

App::~App() = default;

bool App::is_main_thread() const {
  return main_queue_->is_current();
}

Result<> App::run_on_main(std::function<void()> task) {
  return main_queue_->run(std::move(task));
}

Result<> App::wait_on_main(const std::function<void()>& task) {
  return main_queue_->run_and_wait(task);
}

Result<> App::emit(std::string_view event, std::string payload_json) {
  auto checked = check_event(event, std::move(payload_json));
  // A name or payload refused by check_event fails here without reaching the backend.
  if (!checked) return std::unexpected(checked.error());
  return emit_impl(std::move(*checked));
}

std::shared_ptr<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> all;
  for (const auto& [label, window] : windows_)
    all.push_back(window);
  return all;
}

Result<std::unique_ptr<WindowBuilder>> App::window_builder(const WindowConfig& config) {
  if (!is_main_thread()) return fail("windows are made on the main thread");
  if (auto ready = check_window_builder_impl(config); !ready) return std::unexpected(ready.error());
  return std::make_unique<RecordWindowBuilder>(weak_from_this(), config);
}

Result<std::shared_ptr<Window>> App::create_window(const WindowConfig& config) {
  if (!is_main_thread()) return fail("windows are made on the main thread");
  if (loop_ended()) return fail("the event loop has ended");
  // The label check and the insert take the lock separately; both run only on the main thread,
  // which keeps a second window with the same label from slipping in between.
  if (get_window(config.label)) {
    return fail("a window with the label " + config.label + " already exists");
  }
  auto window = create_window_impl(config);
  if (!window) return window;
  std::lock_guard lock(mutex_);
  windows_.emplace(config.label, *window);
  return window;
}

void App::window_destroyed(const Window& window) {
  bool none_left;
  {
    std::lock_guard lock(mutex_);
    // Only the window that went: a newer one with the same label stays.
    if (auto found = windows_.find(window.label());
        found != windows_.end() && found->second.get() == &window) {
      windows_.erase(found);
    }
    // Read under the same lock as the erase, so the last-window decision matches the map this call
    // left.
    none_left = windows_.empty();
  }
  // After the loop has ended the entry is still removed; only the event and the exit request are
  // skipped.
  if (loop_ended()) return;
  RunEvent destroyed = run_event::WindowDestroyed{.label = window.label()};
  deliver(destroyed);
  // A null code marks the request as coming from the last window, which the handler can tell apart
  // from exit(code).
  if (none_left) request_exit(std::nullopt);
}

void App::screen_changed() {
  if (loop_ended()) return;
  RunEvent changed = run_event::ScreenChanged{};
  deliver(changed);
}

void App::close_windows() {
  // Swapping the map out under the lock lets close_window_impl run without mutex_, so a backend
  // that reaches get_window or window_destroyed from it does not block on the same mutex.
  std::map<std::string, std::shared_ptr<Window>, std::less<>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(windows_);
  }
  for (auto& [label, window] : closing)
    close_window_impl(*window);
}

void App::dispatch_page_call(Invoke call) {
  dispatch_invoke(*this, builder_.invoke_handler, std::move(call));
}

void App::deliver_shortcut(const HotKey& key, ShortcutState state) {
  if (auto& handler = builder_.global_shortcuts; handler && *handler) (*handler)(*this, key, state);
}

void App::deliver_second_start(std::vector<std::string> args, std::string cwd) {
  if (loop_ended()) return;
  if (auto& handler = builder_.single_instance; handler && *handler) {
    (*handler)(*this, std::move(args), std::move(cwd));
  }
}

Result<> App::create_windows_and_set_up() {
  for (const auto& config : context_->windows) {
    if (!config.create) continue;
    auto builder = window_builder(config);
    if (!builder) return std::unexpected(builder.error());
    // The first failing window stops set-up; windows already made stay in the map for start's
    // shut_down to close.
    if (auto window = (*builder)->build(); !window) return std::unexpected(window.error());
  }
  if (builder_.setup) return builder_.setup(*this);
  return {};
}

Result<> App::start(RunEventHandler on_run_event) {
  if (!is_main_thread()) return fail("the event loop must run on the main thread");
  if (started_) return fail("the app has already started");
  // Set before set-up runs, so a second call fails even when the first set-up failed.
  started_ = true;
  on_run_event_ = std::move(on_run_event);

  if (auto set_up = create_windows_and_set_up(); !set_up) {
    const std::string line = "Failed to setup app: " + set_up.error().message + "\n";
    std::fputs(line.c_str(), stderr);
    shut_down();
    return set_up;
  }
  RunEvent ready = run_event::Ready{};
  deliver(ready);
  return {};
}

int App::run(RunEventHandler on_run_event) {
  if (!is_main_thread()) {
    std::fputs("Failed to setup app: the event loop must run on the main thread\n", stderr);
    return 101;
  }
  // When a backend already called start itself (a test), start is skipped and the handler passed
  // here goes unused.
  if (!started_ && !start(std::move(on_run_event))) return 101;
  if (!loop_ended()) run_loop_impl();
  shut_down();
  return exit_code().value_or(0);
}

bool App::loop_ended() const {
  return main_queue_->closed();
}

std::optional<int> App::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void App::deliver(RunEvent& event) {
  if (on_run_event_) on_run_event_(*this, event);
}

void App::request_exit(std::optional<int> code) {
  if (loop_ended()) return;
  RunEvent event = run_event::ExitRequested{.code = code};
  deliver(event);
  // The handler gets the event by reference and may set prevented; a request that goes through
  // records its code, 0 when none was given.
  if (!std::get<run_event::ExitRequested>(event).prevented) end_loop(code.value_or(0));
}

void App::end_loop(std::optional<int> code) {
  if (loop_ended()) return;
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  main_queue_->close();
  end_loop_impl();
}

bool App::exiting() const {
  // exit_asked_ turns true before the request is handled and stays true even when the handler
  // prevents the exit.
  return exit_asked_.load() || loop_ended();
}

void App::exit(int code) {
  exit_asked_.store(true);
  // Queued even on the main thread, so that the caller's handler finishes first.
  auto posted = main_queue_->post([app = weak_from_this(), code] {
    if (auto alive = app.lock()) alive->request_exit(code);
  });
  // Posting works while the loop runs; request_exit then happens on the main thread, after the
  // caller's handler returns.
  if (posted) return;
  if (is_main_thread()) shut_down();
  end_process(code);
}

void App::shut_down() {
  if (!is_main_thread()) {
    // Off the main thread only the queue is closed; ending the backend loop and closing windows
    // are left to the main thread.
    main_queue_->close();
    return;
  }
  end_loop(std::nullopt);
  close_windows();
}

void App::end_process(int code) {
  end_process_with(end_process_, code);
}

void App::end_process_with(const EndProcess& end_process, int code) {
  if (end_process) {
    end_process(code);
  } else {
    std::exit(code);
  }
}

Error App::end_handed_over_start(const EndProcess& end_process) {
  end_process_with(end_process, 0);
  // Reached only when a test's end function returns.
  return Error{"the running instance was handed this start"};
}

}  // namespace orvelle::platform
