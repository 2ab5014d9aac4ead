// The desktop web-view application shell: the application handle and what the program
// registers with the shell before it is built.
//
// Threads: the event loop runs on the main thread (the thread that built the application) and
// calls every handler there. Each method of App names the threads that may call it; the
// services say so in their own headers, which the code that uses a service includes.
//
// Backends: App holds the lifecycle every backend shares (run events, exit requests, the window
// map, set-up, the single-instance hand-over, the end of the process). A backend derives from
// it and supplies only what differs: its services and the hooks at the end of the class.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "platform/window.h"
#include "util/result.h"

namespace orvelle::platform {

class App;
class Autostart;
class CheckedEvent;
class Dialogs;
class GlobalShortcuts;
class Invoke;
class MainQueue;
class Paths;
class Runtime;
class Tray;
struct HotKey;
enum class ShortcutState;

using AppHandle = std::shared_ptr<App>;

// One shared value per type, given before the build and kept for the whole run.
class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(StateRegistry&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    values_ = std::move(other.values_);
  }
  StateRegistry& operator=(StateRegistry&& other) noexcept {
    if (this != &other) {
      std::scoped_lock lock(mutex_, other.mutex_);
      values_ = std::move(other.values_);
    }
    return *this;
  }

  // False when a value of that type is already managed; the first one stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::any> values_;
};

namespace run_event {
struct Ready {};
struct WindowDestroyed {
  std::string label;
};
struct ExitRequested {
  std::optional<int> code;  // none: the last window is gone; a code: the program asked to exit
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};
// The screen changed size, or its monitors changed (one added, removed, moved, made primary).
struct ScreenChanged {};
}  // namespace run_event

using RunEvent = std::variant<run_event::Ready, run_event::WindowDestroyed,
                              run_event::ExitRequested, run_event::ScreenChanged>;
using RunEventHandler = std::function<void(App& app, RunEvent& event)>;

using SetupHook = std::function<Result<>(App& app)>;
// Called on the main thread with a second start's arguments and working folder.
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
// Called on the main thread with every page call (platform/invoke.h). Returns whether it
// handled the call; an unhandled call must be left unanswered.
using InvokeHandler = std::function<bool(App& app, Invoke& call)>;
// Called with every press (main thread) and release of a registered shortcut.
using ShortcutHandler = std::function<void(App& app, const HotKey& key, ShortcutState state)>;

// What start-up assembles before the shell is built.
struct ShellBuilder {
  StateRegistry state;
  std::optional<SecondInstanceHandler> single_instance;
  bool autostart = false;
  bool updater = false;
  bool dialogs = false;
  std::optional<ShortcutHandler> global_shortcuts;
  InvokeHandler invoke_handler;
  SetupHook setup;
};

// Ends the process with an exit code and does not return (tests give one that throws).
using EndProcess = std::function<void(int code)>;

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Any thread.
  AppHandle handle() { return shared_from_this(); }

  // Any thread: the value the state registry holds for T.
  template <class T>
  Result<std::shared_ptr<T>> state() const {
    if (auto value = builder_.state.try_get<T>()) return value;
    return fail(std::string("state not managed: ") + typeid(T).name());
  }

  // Main thread, while the set-up hook runs (before any worker could look): adds what only the
  // running program can make. False when a value of that type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return builder_.state.manage(std::move(value));
  }

  // Any thread.
  const Context& context() const { return *context_; }

  // Any thread.
  bool is_main_thread() const;

  // Any thread: at once on the main thread, else posted to the event loop; posting fails once
  // the loop has ended.
  Result<> run_on_main(std::function<void()> task);

  // Any thread: runs `query` on the main thread and waits for its answer (at once on the main
  // thread). An error when the loop ends before the query has run.
  template <class F, class R = std::invoke_result_t<F>>
  Result<R> run_on_main_and_wait(F query) {
    if constexpr (std::is_void_v<R>) {
      if (is_main_thread()) {
        query();
        return {};
      }
      return wait_on_main([&query] { query(); });
    } else {
      if (is_main_thread()) return query();
      std::optional<R> answer;  // written by the main thread while this one waits
      auto ran = wait_on_main([&query, &answer] { answer.emplace(query()); });
      if (!ran) return std::unexpected(ran.error());
      return std::move(*answer);
    }
  }

  // Any thread: the event goes to every listener of every page window. Fails for a name other
  // than letters, digits, '-', '/', ':' and '_', or a payload that is not one JSON value. A
  // page nobody sees (its window hidden, or its content hidden) may be given only the latest
  // event of each name, once it is seen again.
  Result<> emit(std::string_view event, std::string payload_json);

  // Any thread: null when no window with that label exists.
  std::shared_ptr<Window> get_window(std::string_view label) const;

  // Main thread: the first step of creating a window from its record; the builder's build(),
  // also on the main thread, is the second. A label in use is refused at the build.
  Result<std::unique_ptr<WindowBuilder>> window_builder(const WindowConfig& config);

  // Any thread: hands an exit request with `code` to the event loop and returns. Once the loop
  // has ended nobody can take it: the process ends with `code` at once, after the windows are
  // closed when called on the main thread (from a worker they are left to the process's end,
  // since only the main thread may let them go).
  void exit(int code);

  // Any thread: true from the first exit(code) call, or once the loop has ended. Work that should
  // not outlive the program (a download, the start of an installer) stops when it turns true.
  bool exiting() const;

  // The services; each port's header says which threads may call what.
  Dialogs& dialogs() { return *services_.dialogs; }
  Tray& tray() { return *services_.tray; }
  GlobalShortcuts& global_shortcuts() { return *services_.global_shortcuts; }
  Autostart& autostart() { return *services_.autostart; }
  Paths& paths() { return *services_.paths; }
  Runtime& runtime() { return *services_.runtime; }

  // Main thread: creates the windows marked for creation, runs the set-up hook, delivers Ready
  // and runs the event loop until an exit request goes through; the windows are closed then.
  // Returns the request's code (0 for none), or 101 when the set-up failed: its error is
  // written on standard error as "Failed to setup app: {error}".
  int run(RunEventHandler on_run_event);

 protected:
  // Where the backend keeps its services (members of its own).
  struct Services {
    Dialogs* dialogs = nullptr;
    Tray* tray = nullptr;
    GlobalShortcuts* global_shortcuts = nullptr;
    Autostart* autostart = nullptr;
    Paths* paths = nullptr;
    Runtime* runtime = nullptr;
  };

  // On the thread that is to be the main thread, which `main_queue` belongs to. The backend
  // gives its services in its constructor's body.
  App(ShellBuilder builder, Context context, std::shared_ptr<MainQueue> main_queue,
      EndProcess end_process);
  void provide(Services services) { services_ = services; }

  // Main thread, once: what run() does before the loop (a test's backend may pump the loop
  // itself afterwards). Fails when called twice or when the set-up fails; the loop has then
  // ended and the windows are closed.
  Result<> start(RunEventHandler on_run_event);
  // Any thread.
  bool loop_ended() const;
  // Any thread: the code the loop ended with; none before, or when it ended without a request.
  std::optional<int> exit_code() const;

  // Any thread.
  const std::shared_ptr<MainQueue>& main_queue() const { return main_queue_; }
  std::shared_ptr<const Context> shared_context() const { return context_; }
  std::vector<std::shared_ptr<Window>> windows() const;

  // Main thread: `window` went without the shell asking (destroyed from outside): WindowDestroyed,
  // then an exit request without a code when it was the last window.
  void window_destroyed(const Window& window);
  // Main thread: the screen or its monitors changed.
  void screen_changed();
  // Main thread: events from outside the program, handed to the program's handlers.
  void dispatch_page_call(Invoke call);
  void deliver_shortcut(const HotKey& key, ShortcutState state);
  void deliver_second_start(std::vector<std::string> args, std::string cwd);

  // First thing in the backend's destructor: the loop ends; on the main thread the windows are
  // closed too (elsewhere they are left to the process's end).
  void shut_down();
  void end_process(int code);

  // Ends the process with `code` through `end_process`, or std::exit when it is empty. Returns
  // only when a test's end_process does.
  static void end_process_with(const EndProcess& end_process, int code);
  // A start that handed itself over to the running instance: ends the process with 0 before
  // anything was created. The error is what the build reports should the process live on.
  static Error end_handed_over_start(const EndProcess& end_process);

 private:
  friend class RecordWindowBuilder;

  // ---- Backend hooks ----
  // Main thread, the label being free and the loop running: makes the native window.
  virtual Result<std::shared_ptr<Window>> create_window_impl(const WindowConfig& config) = 0;
  // Main thread: destroys the window without reporting it (the shell is shutting down).
  virtual void close_window_impl(Window& window) = 0;
  // Main thread: a check before a builder is handed out.
  virtual Result<> check_window_builder_impl(const WindowConfig&) { return {}; }
  // Any thread: hands a checked event to every page window.
  virtual Result<> emit_impl(CheckedEvent event) = 0;
  // Main thread: dispatches until end_loop_impl(); the main queue's wake leads to its drain.
  virtual void run_loop_impl() = 0;
  // Main thread: the main queue has just closed. Stops the loop and closes what belongs to it
  // (open dialogs answer as declined).
  virtual void end_loop_impl() = 0;

  Result<> wait_on_main(const std::function<void()>& task);
  Result<> create_windows_and_set_up();
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);
  void deliver(RunEvent& event);
  void request_exit(std::optional<int> code);
  void end_loop(std::optional<int> code);
  void close_windows();

  ShellBuilder builder_;
  const std::shared_ptr<const Context> context_;
  const std::shared_ptr<MainQueue> main_queue_;
  const EndProcess end_process_;
  Services services_;

  // Main thread only.
  RunEventHandler on_run_event_;
  bool started_ = false;

  std::atomic<bool> exit_asked_ = false;
  mutable std::mutex mutex_;
  std::optional<int> exit_code_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
};

// The backend this program was built with. A second start hands over to the running instance
// and ends the process with exit code 0 inside this call.
Result<AppHandle> build_app(ShellBuilder builder, Context context);

}  // namespace orvelle::platform
