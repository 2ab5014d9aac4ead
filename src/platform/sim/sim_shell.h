// The simulated shell: an application with an event loop driven by the test (start, pump) or
// by run(), simulated windows, tray, dialogs, shortcuts and start at login, and a record of
// everything the program did with them. The thread that builds it is its main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.h"
#include "platform/sim/sim_dialogs.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/sim_tray.h"
#include "platform/sim/sim_window.h"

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
  std::function<void(int)> end_process;
  // Headless run: each dialog is written to standard output and answered with OK.
  bool print_dialogs = false;
};

struct EmittedEvent {
  std::string name;
  std::string payload;
  bool operator==(const EmittedEvent&) const = default;
};

class SimApp : public App {
  struct Key {
    explicit Key() = default;
  };

 public:
  using TrayItemState = SimTrayItemState;

  static Result<std::shared_ptr<SimApp>> build(ShellBuilder builder, Context context,
                                               SimOptions options = {});
  // A start with the given command line and working folder. When another instance with the
  // same identifier lives and both asked for a single instance, hands them to it on its main
  // loop and ends the process with 0 before anything is created.
  static Result<std::shared_ptr<SimApp>> build_second_start(ShellBuilder builder, Context context,
                                                            std::vector<std::string> args,
                                                            std::string cwd,
                                                            SimOptions options = {});

  SimApp(Key, ShellBuilder builder, Context context, SimOptions options);
  ~SimApp() override;
  SimApp(const SimApp&) = delete;
  SimApp& operator=(const SimApp&) = delete;

  // Event loop.
  // Creates the windows marked for creation, runs the set-up hook once and delivers Ready. On
  // failure writes "Failed to setup app: {error}" to standard error and returns the error.
  Result<> start(RunEventHandler on_run_event);
  // Runs posted tasks (and the tasks they post) until none is queued; returns how many ran.
  std::size_t pump();
  // Pumps until done() holds, waking on every posted task and recorded change.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds safety_timeout = std::chrono::seconds(10));
  // start() unless already started, then waits for and runs posted tasks until an exit
  // request is not prevented. 101 when the start fails; else the exit's code (0 for none).
  int run(RunEventHandler on_run_event) override;
  bool loop_ended() const;
  std::optional<int> exit_code() const;

  // Page side: a page call through the dispatcher; the JSON answer or the rejection text.
  Result<std::string> call(std::string command, nlohmann::json args);
  std::vector<EmittedEvent> emitted() const;
  void clear_emitted();

  // Dialogs.
  SimDialogs& dialogs() override { return dialogs_; }
  std::vector<ShownDialog> dialogs() const { return dialogs_.shown(); }
  void answer_dialog(std::size_t index, bool accept) { dialogs_.answer(index, accept); }

  // Windows.
  // As if destroyed from outside: WindowDestroyed, then a code-less ExitRequested when it was
  // the last one.
  void destroy_window(std::string_view label);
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

  // App.
  const Context& context() const override { return context_; }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Result<> run_on_main(std::function<void()> task) override;
  Result<> emit(std::string_view event, std::string payload_json) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<std::unique_ptr<WindowBuilder>> window_builder(const WindowConfig& config) override;
  void exit(int code) override;
  Tray& tray() override { return tray_; }
  GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
  Autostart& autostart() override { return autostart_; }
  Paths& paths() override { return paths_; }
  Runtime& runtime() override { return runtime_; }

 protected:
  const StateRegistry& registry() const override { return builder_.state; }

 private:
  friend class SimDialogs;
  friend class RecordWindowBuilder<SimApp>;

  // Always queued, even on the main thread; fails once the loop has ended.
  Result<> post(std::function<void()> task);
  // Wakes pump_until: something a test may be waiting for was recorded.
  void notify_changed();
  std::optional<std::function<void()>> next_task();
  void deliver(RunEvent& event);
  void request_exit(std::optional<int> code);
  // Ends the loop: later posts fail, queued tasks are dropped, open dialogs are declined.
  void end_loop(std::optional<int> code);
  void close_windows();
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);
  void end_process(int code);

  const std::thread::id main_thread_ = std::this_thread::get_id();
  ShellBuilder builder_;
  const Context context_;
  const SimOptions options_;
  RunEventHandler on_run_event_;             // main thread only
  bool started_ = false;                     // main thread only
  std::vector<WindowConfig> records_built_;  // main thread only

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;
  std::deque<std::function<void()>> tasks_;
  bool loop_ended_ = false;
  std::optional<int> exit_code_;
  std::vector<EmittedEvent> emitted_;
  std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> windows_;
  std::optional<std::string> window_builder_error_;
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
