// The simulated shell: an application with an event loop driven by the test (start, pump) or
// by run(), simulated windows, tray, dialogs, shortcuts and start at login, and a record of
// everything the program did with them. The thread that builds it is its main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/sim/dialogs_sim.h"
#include "backends/sim/services_sim.h"
#include "backends/sim/tray_sim.h"
#include "backends/sim/window_sim.h"
#include "platform/backend_support.h"
#include "platform/runtime.h"
#include "platform/shell.h"

namespace orvelle::platform::sim {

struct SimOptions {
  // paths().app_config_dir() fails with it; otherwise user_config_dir()/identifier.
  std::optional<std::string> app_config_dir_error;
  // paths().current_exe(); none: running_executable().
  std::optional<std::filesystem::path> current_exe;
  // current_exe() fails with it (wins over current_exe).
  std::optional<std::string> current_exe_error;
  // Every autostart call fails with it.
  std::optional<std::string> autostart_error;
  bool autostart_enabled = false;  // initial start-at-login state
  // tray().build_icon fails with it.
  std::optional<std::string> tray_icon_error;
  // Ends the "process"; must not return normally. Default: std::exit.
  EndProcess end_process;
  // Headless run: each dialog is written to standard output and answered with OK.
  bool print_dialogs = false;
};

struct EmittedEvent {
  std::string name;
  std::string payload;
  bool operator==(const EmittedEvent&) const = default;
};

// What the simulated loop and a test's pump_until wait for: a posted task or a recorded change.
// Shared with the main queue's wake, which may outlive the app for a moment.
class ChangeSignal {
 public:
  void notify();
  std::uint64_t count() const;
  // Until the count differs from `seen`; false when the deadline passed first.
  bool wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline =
                                    std::chrono::steady_clock::time_point::max());

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

class SimApp final : public App {
  struct Key {
    explicit Key() = default;
  };

 public:
  using TrayItemState = SimTrayItemState;
  // Decides whether a window builder may be handed out for the record; its error fails it.
  using WindowBuilderCheck = std::function<Result<>(const WindowConfig& config)>;

  static Result<std::shared_ptr<SimApp>> build(ShellBuilder builder, Context context,
                                               SimOptions options = {});
  // A start with the given command line and working folder. When another instance with the
  // same identifier lives and both asked for a single instance, hands them to it on its main
  // loop and ends the process with 0 before anything is created.
  static Result<std::shared_ptr<SimApp>> build_second_start(ShellBuilder builder, Context context,
                                                            std::vector<std::string> args,
                                                            std::string cwd,
                                                            SimOptions options = {});

  SimApp(Key, ShellBuilder builder, Context context, SimOptions options,
         std::shared_ptr<ChangeSignal> signal);
  ~SimApp() override;

  // Event loop.
  // Creates the windows marked for creation, runs the set-up hook once and delivers Ready. On
  // failure writes "Failed to setup app: {error}" to standard error and returns the error.
  using App::start;
  // Main thread: runs posted tasks (and the tasks they post) until none is queued; returns how
  // many ran.
  std::size_t pump();
  // Main thread: pumps until done() holds, waking on every posted task and recorded change.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds safety_timeout = std::chrono::seconds(10));
  // Any thread, without running tasks: waits until done() holds, waking on every posted task
  // and recorded change.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds safety_timeout = std::chrono::seconds(10));
  using App::exit_code;
  using App::loop_ended;
  // Main thread: how many posted tasks the loop has run so far.
  std::size_t tasks_run() const { return tasks_run_; }
  // Any thread: how many posted tasks wait for the loop (a worker may be waiting on one).
  std::size_t tasks_queued() const { return main_queue()->queued(); }

  // Page side: a page call through the dispatcher; the JSON answer or the rejection text.
  Result<std::string> call(std::string command, nlohmann::json args);
  std::vector<EmittedEvent> emitted() const;
  void clear_emitted();

  // Dialogs: the service, as the list of dialogs it recorded.
  SimDialogs& dialogs() { return dialogs_; }
  std::vector<ShownDialog> dialogs() const { return dialogs_.shown(); }
  void answer_dialog(std::size_t index, bool accept) { dialogs_.answer(index, accept); }

  // Windows.
  // As if destroyed from outside: WindowDestroyed, then a code-less ExitRequested when it was
  // the last one.
  void destroy_window(std::string_view label);
  // Every later window builder is first put to `check` (none: every builder is handed out).
  void check_window_builders(WindowBuilderCheck check);
  void fail_window_builder(std::optional<std::string> error);
  void fail_window_build(std::optional<std::string> error);
  // Main thread: every window record built, in order.
  const std::vector<WindowConfig>& window_records_built() const { return records_built_; }
  std::shared_ptr<SimWindow> sim_window(std::string_view label) const;

  // Tray.
  std::optional<TrayItemState> tray_item(std::string_view id) const { return tray_.item(id); }
  bool tray_built() const { return tray_.built(); }
  std::vector<std::string> tray_layout() const { return tray_.layout(); }
  void click_tray_item(std::string_view id) { tray_.click(id); }
  void fail_tray_item_updates(bool fail) { tray_.fail_updates(fail); }

  // Shortcuts: only registered combinations reach the handler, as with a real desktop.
  std::vector<HotKey> registered_hotkeys() const { return shortcuts_.registered(); }
  void take_hotkey_elsewhere(HotKey key) { shortcuts_.take_elsewhere(std::move(key)); }
  void press_hotkey(const HotKey& key, ShortcutState state);

  bool autostart_enabled() const { return autostart_.enabled_now(); }

 private:
  friend class SimDialogs;

  Result<std::shared_ptr<Window>> create_window_impl(const WindowConfig& config) override;
  void close_window_impl(Window& window) override;
  Result<> check_window_builder_impl(const WindowConfig& config) override;
  Result<> emit_impl(CheckedEvent event) override;
  void run_loop_impl() override;
  void end_loop_impl() override;

  // Always queued, even on the main thread; fails once the loop has ended.
  Result<> post(std::function<void()> task);
  // Wakes pump_until: something a test may be waiting for was recorded.
  void notify_changed() { signal_->notify(); }

  const SimOptions options_;
  const std::shared_ptr<ChangeSignal> signal_;
  std::vector<WindowConfig> records_built_;  // main thread only
  std::size_t tasks_run_ = 0;                // main thread only

  mutable std::mutex mutex_;
  std::vector<EmittedEvent> emitted_;
  WindowBuilderCheck window_builder_check_;
  std::optional<std::string> window_build_error_;

  SimDialogs dialogs_;
  SimTray tray_;
  SimShortcuts shortcuts_;
  SimAutostart autostart_;
  SimPaths paths_;
  // Last, so that it is torn down first: its tasks may use everything above until joined.
  Runtime runtime_;
};

}  // namespace orvelle::platform::sim
