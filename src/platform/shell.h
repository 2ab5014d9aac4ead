// The desktop web-view application shell: the application handle and what the program
// registers with the shell before it is built.
//
// Threads: the event loop runs on the main thread and calls every handler there. run_on_main,
// emit, window methods, the dialog service's show and the runtime may be used from any thread;
// the tray and the shortcut registration only from the main thread.
#pragma once

#include <any>
#include <functional>
#include <future>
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

#include "platform/autostart.h"
#include "platform/context.h"
#include "platform/dialogs.h"
#include "platform/invoke.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "platform/shortcuts.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "util/result.h"

namespace orvelle::platform {

class App;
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
}  // namespace run_event

using RunEvent =
    std::variant<run_event::Ready, run_event::WindowDestroyed, run_event::ExitRequested>;
using RunEventHandler = std::function<void(App& app, RunEvent& event)>;

using SetupHook = std::function<Result<>(App& app)>;
// Called on the main thread with a second start's arguments and working folder.
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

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

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  AppHandle handle() { return shared_from_this(); }

  template <class T>
  Result<std::shared_ptr<T>> state() const {
    if (auto value = registry().try_get<T>()) return value;
    return fail(std::string("state not managed: ") + typeid(T).name());
  }

  virtual const Context& context() const = 0;

  virtual bool is_main_thread() const = 0;
  // At once on the main thread, else posted to the event loop; fails once the loop has ended.
  virtual Result<> run_on_main(std::function<void()> task) = 0;

  // Runs `query` on the main thread and waits for its answer (at once on the main thread).
  template <class F, class R = std::invoke_result_t<F>>
  Result<R> run_on_main_and_wait(F query) {
    if (is_main_thread()) return query();
    auto answer = std::make_shared<std::promise<R>>();
    auto future = answer->get_future();
    // The task alone owns the promise: a task dropped with the loop's end breaks it.
    auto posted = run_on_main([answer = std::move(answer), query = std::move(query)]() mutable {
      if constexpr (std::is_void_v<R>) {
        query();
        answer->set_value();
      } else {
        answer->set_value(query());
      }
    });
    if (!posted) return std::unexpected(posted.error());
    try {
      return future.get();
    } catch (const std::future_error&) {
      // The loop ended with the query still queued and dropped it: it will never run.
      return fail("the event loop ended before the query ran");
    }
  }

  // Any thread: the event goes to every listener of every page window.
  virtual Result<> emit(std::string_view event, std::string payload_json) = 0;

  // Null when no window with that label exists.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Main thread.
  virtual Result<std::unique_ptr<WindowBuilder>> window_builder(const WindowConfig& config) = 0;

  // Hands an exit request with `code` to the event loop and returns. When the loop cannot take
  // it, closes the windows and ends the process with `code` at once.
  virtual void exit(int code) = 0;

  virtual Dialogs& dialogs() = 0;
  virtual Tray& tray() = 0;
  virtual GlobalShortcuts& global_shortcuts() = 0;
  virtual Autostart& autostart() = 0;
  virtual Paths& paths() = 0;
  virtual Runtime& runtime() = 0;

  // Main thread: creates the windows marked for creation, runs the set-up hook, then the
  // event loop until the program exits. Returns the exit code.
  virtual int run(RunEventHandler on_run_event) = 0;

 protected:
  virtual const StateRegistry& registry() const = 0;
};

// What every shell checks before it emits: a name of letters, digits, '-', '/', ':' and '_',
// and a payload that is one JSON value.
Result<> check_event(std::string_view event, std::string_view payload_json);

// What every shell does once its event loop is ready: creates the windows marked for creation,
// then runs the set-up hook once. A failure of either is written on standard error as
// "Failed to setup app: {error}" and returned; the shell then ends the process.
Result<> create_windows_and_set_up(App& app, const SetupHook& setup);

// The backend this program was built with. A second start hands over to the running instance
// and ends the process with exit code 0 inside this call.
Result<AppHandle> build_app(ShellBuilder builder, Context context);

}  // namespace orvelle::platform
