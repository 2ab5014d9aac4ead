/*
 * SimApp is an App whose main queue bumps a ChangeSignal whenever it is woken. Test threads either
 * drain the queue (pump, pump_until) or wait for the signal (wait_until), and run_loop_impl does
 * the same until the loop ends. A process-wide registry keyed by guard name provides
 * single-instance behaviour: a second build under the same guard posts its arguments to the first
 * app and ends, rather than making a new app. Windows are SimWindow objects with ids from a shared
 * counter, and both builder checks and build errors can be scripted. The services are members,
 * handed to App once in the constructor.
 */
#include "backends/sim/shell_sim.h"

#include <atomic>
#include <map>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvelle::platform::sim {

namespace {

// Live instances by single-instance guard name, across the whole process.
struct InstanceRegistry {
  std::mutex mutex;
  // Holding weak_ptrs keeps the registry from holding apps alive; std::less<> allows lookups
  // without building a key string.
  std::map<std::string, std::weak_ptr<SimApp>, std::less<>> live;
};

InstanceRegistry& instances() {
  static InstanceRegistry registry;
  return registry;
}

// An identifier "notes" gives the guard "notes-sim".
std::string guard_name(const Context& context) {
  return context.identity.identifier + "-sim";
}

// Distinct ids across every simulated app, in the range X uses for client windows.
NativeWindow next_native_window() {
  // fetch_add returns the old value, so the first window gets 0x4000001 and each later window, in
  // any app, gets the next number.
  static std::atomic<std::uint64_t> next{0x4000001};
  return NativeWindow{next.fetch_add(1)};
}

std::shared_ptr<MainQueue> sim_main_queue(std::shared_ptr<ChangeSignal> signal) {
  // Every wake of the queue bumps the signal, so a thread blocked in ChangeSignal::wait sees newly
  // posted work.
  return MainQueue::make(
      [signal = std::move(signal)](const std::shared_ptr<MainQueue>&) { signal->notify(); });
}

}  // namespace

// The count rises under the lock, and waiters are notified after it is released. Waiters compare
// against a count read before they pump, so a notify that lands between count() and wait() is not
// lost.
void ChangeSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  changed_.notify_all();
}

std::uint64_t ChangeSignal::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// Returns at once if the count already differs from `seen`. It returns false only when the
// deadline passes with no change; the max deadline waits without limit.
bool ChangeSignal::wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    changed_.wait(lock, [&] { return count_ != seen; });
    return true;
  }
  return changed_.wait_until(lock, deadline, [&] { return count_ != seen; });
}

Result<std::shared_ptr<SimApp>> SimApp::build(ShellBuilder builder, Context context,
                                              SimOptions options) {
  // If the working folder cannot be read, the error is dropped and the second start is given an
  // empty path.
  std::error_code ignored;
  auto cwd = std::filesystem::current_path(ignored);
  return build_second_start(std::move(builder), std::move(context), {}, cwd.string(),
                            std::move(options));
}

Result<std::shared_ptr<SimApp>> SimApp::build_second_start(ShellBuilder builder, Context context,
                                                           std::vector<std::string> args,
                                                           std::string cwd, SimOptions options) {
  const std::string guard = guard_name(context);
  // Only builders that ask for a single instance use the registry; other apps never look for or
  // replace an entry.
  const bool single = builder.single_instance.has_value();
  if (single) {
    std::shared_ptr<SimApp> first;
    {
      auto& registry = instances();
      std::lock_guard lock(registry.mutex);
      if (auto found = registry.live.find(guard); found != registry.live.end()) {
        // An expired entry locks to null, so this start proceeds as a new first instance.
        first = found->second.lock();
      }
    }
    if (first) {
      // The task holds only a weak_ptr, and `first` is reset before returning, so this thread does
      // not keep the running app alive. A successful post ends this start through
      // end_handed_over_start.
      auto handed = first->post(
          [first = std::weak_ptr(first), args = std::move(args), cwd = std::move(cwd)]() mutable {
            if (auto app = first.lock()) app->deliver_second_start(std::move(args), std::move(cwd));
          });
      first.reset();
      if (handed) return std::unexpected(end_handed_over_start(options.end_process));
      // The first instance's loop has ended: this start takes over as the running one.
    }
  }
  auto app = std::make_shared<SimApp>(Key{}, std::move(builder), std::move(context),
                                      std::move(options), std::make_shared<ChangeSignal>());
  if (single) {
    auto& registry = instances();
    std::lock_guard lock(registry.mutex);
    // Replaces any expired entry, or the entry of an instance whose loop had ended and which this
    // start took over.
    registry.live[guard] = app;
  }
  return app;
}

SimApp::SimApp(Key, ShellBuilder builder, Context context, SimOptions options,
               std::shared_ptr<ChangeSignal> signal)
    : App(std::move(builder), std::move(context), sim_main_queue(signal), options.end_process),
      options_(std::move(options)),
      signal_(std::move(signal)),
      dialogs_(*this, options_.print_dialogs),
      tray_(*this, options_.tray_icon_error),
      shortcuts_(*this),
      autostart_(options_.autostart_enabled, options_.autostart_error),
      paths_(this->context().identity.identifier, options_.app_config_dir_error,
             options_.current_exe, options_.current_exe_error) {
  // The services are members, so the pointers stay valid as long as the app.
  provide({.dialogs = &dialogs_,
           .tray = &tray_,
           .global_shortcuts = &shortcuts_,
           .autostart = &autostart_,
           .paths = &paths_,
           .runtime = &runtime_});
}

// Order matters: shut_down runs first, then dialogs are closed so blocked workers are released,
// and only then is the registry entry dropped. During destruction the weak_ptr to this app has
// already expired.
SimApp::~SimApp() {
  shut_down();
  // Off the main thread shut_down leaves the dialogs; a worker must not wait on one for ever.
  dialogs_.close_all();
  auto& registry = instances();
  std::lock_guard lock(registry.mutex);
  // Only our own entry is expired by now; a newer instance's entry stays.
  if (auto found = registry.live.find(guard_name(context()));
      found != registry.live.end() && found->second.expired()) {
    registry.live.erase(found);
  }
}

// Keeps draining while the queue reports more, so tasks posted by running tasks run in the same
// pump. For example, 3 tasks that post 2 more return 5.
std::size_t SimApp::pump() {
  std::size_t ran = 0;
  for (;;) {
    auto drained = main_queue()->drain();
    ran += drained.ran;
    tasks_run_ += drained.ran;
    if (!drained.more) return ran;
  }
}

// `seen` is read before pumping, so a post made during the pump makes the wait return at once.
// After a timeout, one last pump lets work that arrived just before the deadline count.
bool SimApp::pump_until(const std::function<bool()>& done,
                        std::chrono::milliseconds safety_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + safety_timeout;
  for (;;) {
    const auto seen = signal_->count();
    pump();
    if (done()) return true;
    if (!signal_->wait(seen, deadline)) {
      pump();
      return done();
    }
  }
}

// Never runs queued tasks. It suits conditions met by other threads or by a loop already running
// elsewhere.
bool SimApp::wait_until(const std::function<bool()>& done,
                        std::chrono::milliseconds safety_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + safety_timeout;
  for (;;) {
    const auto seen = signal_->count();
    if (done()) return true;
    if (!signal_->wait(seen, deadline)) return done();
  }
}

// Waits without a deadline; a post or notify_changed is what ends each wait.
void SimApp::run_loop_impl() {
  for (;;) {
    const auto seen = signal_->count();
    pump();
    if (loop_ended()) return;
    signal_->wait(seen);
  }
}

// Closing the dialogs releases workers blocked on a dialog answer. The notify wakes run_loop_impl
// so it can see that the loop has ended.
void SimApp::end_loop_impl() {
  dialogs_.close_all();
  notify_changed();
}

Result<> SimApp::post(std::function<void()> task) {
  return main_queue()->post(std::move(task));
}

// Records the event's name and payload and always succeeds; the test reads the record back through
// emitted().
Result<> SimApp::emit_impl(CheckedEvent event) {
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back({event.name(), event.payload()});
  }
  notify_changed();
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

// Off the main thread, the call re-enters itself on the main thread and waits for it there. On the
// main thread, only an answer given before dispatch_page_call returns is reported; otherwise the
// call fails as unanswered.
Result<std::string> SimApp::call(std::string command, nlohmann::json args) {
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
  auto answer = std::make_shared<Answer>();
  dispatch_page_call(
      Invoke(std::move(command), std::move(args), [answer](Result<std::string> value) {
        std::lock_guard lock(answer->mutex);
        // The first answer wins, and a late or repeated answer is ignored.
        if (!answer->value) answer->value = std::move(value);
      }));
  std::lock_guard lock(answer->mutex);
  if (!answer->value) return fail("the call was not answered");
  return *answer->value;
}

std::shared_ptr<SimWindow> SimApp::sim_window(std::string_view label) const {
  // Every window comes from create_window_impl as a SimWindow, so the static cast holds. An
  // unknown label gives null.
  return std::static_pointer_cast<SimWindow>(get_window(label));
}

void SimApp::check_window_builders(WindowBuilderCheck check) {
  std::lock_guard lock(mutex_);
  window_builder_check_ = std::move(check);
}

void SimApp::fail_window_builder(std::optional<std::string> error) {
  // Passing no error clears any check, including one set through check_window_builders.
  if (!error) return check_window_builders(nullptr);
  check_window_builders([error = *error](const WindowConfig&) -> Result<> { return fail(error); });
}

void SimApp::fail_window_build(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  window_build_error_ = std::move(error);
}

// The check is copied under the lock and run outside it, so a check may call back into SimApp.
Result<> SimApp::check_window_builder_impl(const WindowConfig& config) {
  WindowBuilderCheck check;
  {
    std::lock_guard lock(mutex_);
    check = window_builder_check_;
  }
  return check ? check(config) : Result<>{};
}

Result<std::shared_ptr<Window>> SimApp::create_window_impl(const WindowConfig& config) {
  {
    std::lock_guard lock(mutex_);
    // The scripted error is tested first, so a failed build is not recorded in records_built_.
    if (window_build_error_) return fail(*window_build_error_);
  }
  records_built_.push_back(config);
  return std::make_shared<SimWindow>(config, next_native_window());
}

// Only marks the window as destroyed.
void SimApp::close_window_impl(Window& window) {
  static_cast<SimWindow&>(window).mark_destroyed();
}

// Simulates the window being destroyed from outside the app. It runs on the main thread, and an
// unknown label is ignored.
void SimApp::destroy_window(std::string_view label) {
  (void)run_on_main([this, label = std::string(label)] {
    auto window = sim_window(label);
    if (!window) return;
    window->mark_destroyed();
    window_destroyed(*window);
  });
}

void SimApp::press_hotkey(const HotKey& key, ShortcutState state) {
  (void)run_on_main([this, key, state] {
    // A press on a combination that is not registered is dropped.
    if (shortcuts_.is_registered(key)) deliver_shortcut(key, state);
  });
}

}  // namespace orvelle::platform::sim
