/*
 * Simulated application: a task queue stands in for the event loop, alongside windows and the
 * services built from SimOptions. Tasks enter through post() and are run either by the test
 * through pump() and pump_until() or by run(). The counter changes_ and the condition variable
 * changed_ let waiters wake on new tasks and on recorded changes. Ending the loop drops queued
 * tasks, refuses new ones and declines open dialogs. A process-wide registry of weak pointers lets
 * a second single-instance start find the first one and hand it its command line.
 */
#include "platform/sim/sim_shell.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace orvelle::platform::sim {

namespace {

// Live instances by single-instance guard name, across the whole process.
struct InstanceRegistry {
  // Guards live; held only for lookups and updates, never while posting into an app.
  std::mutex mutex;
  // Weak pointers, so the registry never keeps an app alive; an entry whose app is destroyed reads
  // as expired.
  std::map<std::string, std::weak_ptr<SimApp>, std::less<>> live;
};

InstanceRegistry& instances() {
  static InstanceRegistry registry;
  return registry;
}

std::string guard_name(const Context& context) {
  return context.identity.identifier + "-sim";
}

// A test's end_process replaces std::exit; if it returns, build_second_start still returns a
// failure.
void end_process_with(const SimOptions& options, int code) {
  if (options.end_process) {
    options.end_process(code);
  } else {
    std::exit(code);
  }
}

// Distinct ids across every simulated app, in the range X uses for client windows.
NativeWindow next_native_window() {
  // Shared by all apps in the process; fetch_add gives each call its own id, one above the
  // previous.
  static std::atomic<std::uint64_t> next{0x4000001};
  return NativeWindow{next.fetch_add(1)};
}

}  // namespace

Result<std::shared_ptr<SimApp>> SimApp::build(ShellBuilder builder, Context context,
                                              SimOptions options) {
  std::error_code ignored;
  // A failure to read the current folder is ignored and leaves an empty path, so cwd becomes "".
  auto cwd = std::filesystem::current_path(ignored);
  return build_second_start(std::move(builder), std::move(context), {}, cwd.string(),
                            std::move(options));
}

Result<std::shared_ptr<SimApp>> SimApp::build_second_start(ShellBuilder builder, Context context,
                                                           std::vector<std::string> args,
                                                           std::string cwd, SimOptions options) {
  const std::string guard = guard_name(context);
  const bool single = builder.single_instance.has_value();
  if (single) {
    std::shared_ptr<SimApp> first;
    {
      auto& registry = instances();
      std::lock_guard lock(registry.mutex);
      // Only the lookup happens under the registry lock; the post below takes the first app's own
      // mutex.
      if (auto found = registry.live.find(guard); found != registry.live.end()) {
        first = found->second.lock();
      }
    }
    if (first) {
      SimApp* target = first.get();  // the task lives in its queue, so never outlives it
      // Fails when the first app's loop has ended, and then the task is never queued.
      auto handed = first->post([target, args = std::move(args), cwd = std::move(cwd)]() mutable {
        // Runs on the first app's loop with this start's arguments; an unset or empty handler does
        // nothing.
        if (auto& handler = target->builder_.single_instance; handler && *handler) {
          (*handler)(*target, std::move(args), std::move(cwd));
        }
      });
      // Drops the strong reference before the process may end.
      first.reset();
      if (handed) {
        end_process_with(options, 0);
        return fail("the application is already running and was handed this start");
      }
      // The first instance's loop has ended: this start takes over as the running one.
    }
  }
  auto app =
      std::make_shared<SimApp>(Key{}, std::move(builder), std::move(context), std::move(options));
  if (single) {
    auto& registry = instances();
    std::lock_guard lock(registry.mutex);
    // Overwrites any expired entry under the same guard name with the new app.
    registry.live[guard] = app;
  }
  return app;
}

SimApp::SimApp(Key, ShellBuilder builder, Context context, SimOptions options)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      options_(std::move(options)),
      dialogs_(*this, options_.print_dialogs),
      tray_(*this, options_.tray_icon_error),
      shortcuts_(*this),
      autostart_(options_.autostart_enabled, options_.autostart_error),
      paths_(context_.identity.identifier, options_.app_config_dir_error, options_.current_exe,
             options_.current_exe_error) {}

SimApp::~SimApp() {
  // Ends the loop without a code, which drops queued tasks and declines open dialogs, before the
  // windows are marked destroyed.
  end_loop(std::nullopt);
  close_windows();
  if (builder_.single_instance) {
    auto& registry = instances();
    std::lock_guard lock(registry.mutex);
    // Only our own entry is expired by now; a newer instance's entry stays.
    if (auto found = registry.live.find(guard_name(context_));
        found != registry.live.end() && found->second.expired()) {
      registry.live.erase(found);
    }
  }
}

Result<> SimApp::start(RunEventHandler on_run_event) {
  if (!is_main_thread()) return fail("the app must be started on its main thread");
  // started_ is set before set-up, so a failed start cannot be retried.
  if (started_) return fail("the app has already started");
  started_ = true;
  on_run_event_ = std::move(on_run_event);

  auto set_up = create_windows_and_set_up(*this, builder_.setup);
  if (!set_up) {
    // A failed set-up ends the loop, so later posts fail and run() returns 101.
    end_loop(std::nullopt);
    return set_up;
  }
  RunEvent ready = run_event::Ready{};
  deliver(ready);
  return {};
}

std::optional<std::function<void()>> SimApp::next_task() {
  std::lock_guard lock(mutex_);
  // Nothing is handed out once the loop has ended. The task is taken under the lock but run by
  // pump() outside it, so tasks may post further tasks.
  if (loop_ended_ || tasks_.empty()) return std::nullopt;
  auto task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

std::size_t SimApp::pump() {
  std::size_t ran = 0;
  while (auto task = next_task()) {
    (*task)();
    ++ran;
  }
  return ran;
}

bool SimApp::pump_until(const std::function<bool()>& done,
                        std::chrono::milliseconds safety_timeout) {
  // The count is read before pumping, so a change made during pump() or done() ends the wait at
  // once instead of being missed. E.g. a worker posts while done() is being checked: changes_ then
  // differs from seen, and the loop pumps again.
  const auto deadline = std::chrono::steady_clock::now() + safety_timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = changes_;
    }
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // On timeout there is one last pump and check, and that check decides the result.
    if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) {
      lock.unlock();
      pump();
      return done();
    }
  }
}

int SimApp::run(RunEventHandler on_run_event) {
  // When already started, this on_run_event is ignored and the handler given to start() stays.
  if (!started_ && !start(std::move(on_run_event))) return 101;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // An ended loop wins over queued tasks; the task runs only after the lock is released.
      changed_.wait(lock, [&] { return loop_ended_ || !tasks_.empty(); });
      // exit_code_ is empty only when the loop was ended without a code, as by a failed start;
      // run() then returns 0.
      if (loop_ended_) return exit_code_.value_or(0);
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

bool SimApp::loop_ended() const {
  std::lock_guard lock(mutex_);
  return loop_ended_;
}

std::optional<int> SimApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

Result<> SimApp::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return fail("the event loop has ended");
    tasks_.push_back(std::move(task));
    ++changes_;
  }
  // Woken after unlocking, so waiters do not wake only to block on mutex_.
  changed_.notify_all();
  return {};
}

Result<> SimApp::run_on_main(std::function<void()> task) {
  // Inline on the main thread, unlike post(), which always queues.
  if (is_main_thread()) {
    task();
    return {};
  }
  return post(std::move(task));
}

void SimApp::notify_changed() {
  {
    std::lock_guard lock(mutex_);
    ++changes_;
  }
  changed_.notify_all();
}

void SimApp::deliver(RunEvent& event) {
  if (on_run_event_) on_run_event_(*this, event);
}

void SimApp::request_exit(std::optional<int> code) {
  if (loop_ended()) return;
  RunEvent event = run_event::ExitRequested{.code = code};
  deliver(event);
  // The handler may set prevented to keep the loop running; otherwise a missing code ends the loop
  // with 0, so exit_code() reads 0 rather than none.
  if (!std::get<run_event::ExitRequested>(event).prevented) end_loop(code.value_or(0));
}

void SimApp::end_loop(std::optional<int> code) {
  std::deque<std::function<void()>> dropped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return;
    loop_ended_ = true;
    exit_code_ = code;
    // Queued tasks are moved out here and destroyed only after the lock is released.
    dropped.swap(tasks_);
    ++changes_;
  }
  changed_.notify_all();
  // Called after mutex_ is released; it wakes any thread blocked in show_blocking().
  dialogs_.close_all();
}

void SimApp::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!loop_ended_) {
      // While the loop runs, an exit from any thread goes through request_exit on the loop, so the
      // handler can prevent it.
      tasks_.push_back([this, code] { request_exit(code); });
      ++changes_;
    }
  }
  if (!loop_ended()) {
    changed_.notify_all();
    return;
  }
  // Once the loop has ended nothing can prevent the exit: windows are closed and the process ends
  // directly.
  close_windows();
  end_process(code);
}

void SimApp::end_process(int code) {
  end_process_with(options_, code);
}

void SimApp::close_windows() {
  std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> closing;
  {
    std::lock_guard lock(mutex_);
    // The windows are marked destroyed outside the lock, and unlike destroy_window no
    // WindowDestroyed event is delivered.
    closing.swap(windows_);
  }
  for (auto& [label, window] : closing)
    window->mark_destroyed();
}

Result<> SimApp::emit(std::string_view event, std::string payload_json) {
  // An event rejected by check_event is not recorded.
  if (auto checked = check_event(event, payload_json); !checked) return checked;
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), std::move(payload_json)});
    ++changes_;
  }
  changed_.notify_all();
  return {};
}

std::vector<EmittedEvent> SimApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

void SimApp::clear_emitted() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
}

Result<std::string> SimApp::call(std::string command, nlohmann::json args) {
  // Off the main thread the whole call is redone there while this thread waits; an outer error
  // means the job could not be run there.
  if (!is_main_thread()) {
    auto answer = run_on_main_and_wait(
        [this, command = std::move(command), args = std::move(args)]() mutable {
          return call(std::move(command), std::move(args));
        });
    if (!answer) return std::unexpected(answer.error());
    return std::move(*answer);
  }
  // Shared, so that a copy of the call answered late still has somewhere to write.
  struct Answer {
    std::mutex mutex;
    std::optional<Result<std::string>> value;
  };
  // The responder keeps only the first answer it receives and ignores any later ones.
  auto answer = std::make_shared<Answer>();
  dispatch_invoke(*this, builder_.invoke_handler,
                  Invoke(std::move(command), std::move(args), [answer](Result<std::string> value) {
                    std::lock_guard lock(answer->mutex);
                    if (!answer->value) answer->value = std::move(value);
                  }));
  std::lock_guard lock(answer->mutex);
  // A handler that has not answered by the time dispatch_invoke returns yields this error, even if
  // it answers later.
  if (!answer->value) return fail("the call was not answered");
  return *answer->value;
}

std::shared_ptr<Window> SimApp::get_window(std::string_view label) {
  return sim_window(label);
}

std::shared_ptr<SimWindow> SimApp::sim_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

Result<std::unique_ptr<WindowBuilder>> SimApp::window_builder(const WindowConfig& config) {
  if (!is_main_thread()) return fail("windows are made on the main thread");
  {
    std::lock_guard lock(mutex_);
    if (window_builder_error_) return fail(*window_builder_error_);
  }
  // The builder holds a strong reference to this app.
  auto self = std::static_pointer_cast<SimApp>(shared_from_this());
  return std::make_unique<RecordWindowBuilder<SimApp>>(self, config);
}

Result<std::shared_ptr<Window>> SimApp::create_window(const WindowConfig& config) {
  if (!is_main_thread()) return fail("windows are made on the main thread");
  std::shared_ptr<SimWindow> window;
  {
    std::lock_guard lock(mutex_);
    if (window_build_error_) return fail(*window_build_error_);
    // Labels are unique; a refused build adds nothing to records_built_.
    if (windows_.contains(config.label)) {
      return fail("a window with the label " + config.label + " already exists");
    }
    window = std::make_shared<SimWindow>(config, next_native_window());
    windows_.emplace(config.label, window);
  }
  // Outside the lock, since records_built_ is touched on the main thread only.
  records_built_.push_back(config);
  return window;
}

void SimApp::destroy_window(std::string_view label) {
  (void)run_on_main([this, label = std::string(label)] {
    std::shared_ptr<SimWindow> window;
    bool none_left;
    {
      std::lock_guard lock(mutex_);
      auto found = windows_.find(label);
      if (found == windows_.end()) return;
      window = std::move(found->second);
      windows_.erase(found);
      none_left = windows_.empty();
    }
    window->mark_destroyed();
    RunEvent destroyed = run_event::WindowDestroyed{.label = label};
    deliver(destroyed);
    // Losing the last window asks to exit with no code, which the run-event handler may prevent.
    if (none_left) request_exit(std::nullopt);
  });
}

// Passing nullopt clears the injected failure; the same holds for fail_window_build.
void SimApp::fail_window_builder(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  window_builder_error_ = std::move(error);
}

void SimApp::fail_window_build(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  window_build_error_ = std::move(error);
}

void SimApp::press_hotkey(const HotKey& key, ShortcutState state) {
  (void)run_on_main([this, key, state] {
    // Checked on the main thread when the task runs, so a combination unregistered before then
    // never reaches the handler.
    if (!shortcuts_.is_registered(key)) return;
    if (auto& handler = builder_.global_shortcuts; handler && *handler) {
      (*handler)(*this, key, state);
    }
  });
}

}  // namespace orvelle::platform::sim
