// The desktop shell on GTK 3 + WebKitGTK (X11): the event loop is gtk_main on the thread that
// built the app; windows are GtkWindows with a web view showing the application's own origin;
// page calls and events go through the page bridge.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/gtk/c_handles.h"
#include "platform/linux/gtk/gtk_dialogs.h"
#include "platform/linux/gtk/main_thread.h"
#include "platform/linux/gtk/unavailable_services.h"
#include "platform/linux/gtk/web_window.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace orvelle::platform::gtk {

struct GtkAppOptions {
  // Ends the process and does not return. Default: std::exit.
  std::function<void(int code)> end_process;
};

class GtkApp final : public App {
  struct Key {
    explicit Key() = default;
  };

 public:
  // On the thread that is to be the main thread. Opens the display; when the builder asks for a
  // single instance and another one runs, hands this start over to it and ends the process
  // with 0 before anything is created.
  static Result<std::shared_ptr<GtkApp>> build(ShellBuilder builder, Context context,
                                               GtkAppOptions options = {});

  GtkApp(Key, ShellBuilder builder, Context context, GtkAppOptions options, std::string bridge_key);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  const Context& context() const override { return *context_; }
  bool is_main_thread() const override { return main_->is_current(); }
  Result<> run_on_main(std::function<void()> task) override { return main_->run(std::move(task)); }
  Result<> emit(std::string_view event, std::string payload_json) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<std::unique_ptr<WindowBuilder>> window_builder(const WindowConfig& config) override;
  void exit(int code) override;
  Dialogs& dialogs() override { return dialogs_; }
  Tray& tray() override { return tray_; }
  GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
  Autostart& autostart() override { return autostart_; }
  Paths& paths() override { return paths_; }
  Runtime& runtime() override { return runtime_; }
  int run(RunEventHandler on_run_event) override;

  // The window with that label as this backend made it; null when there is none.
  std::shared_ptr<WebWindow> web_window(std::string_view label) const;

 protected:
  const StateRegistry& registry() const override { return builder_.state; }

 private:
  friend class RecordWindowBuilder<GtkApp>;
  using Guard = linux_backend::SingleInstanceGuard;

  std::shared_ptr<GtkApp> self() { return std::static_pointer_cast<GtkApp>(shared_from_this()); }
  // Main thread, right after construction.
  void start_services(std::unique_ptr<Guard> guard);
  static gboolean on_second_start(gint fd, GIOCondition condition, gpointer data);
  void take_second_start();

  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);
  WebWindowSetup window_setup(const std::string& label);
  std::vector<std::shared_ptr<WebWindow>> windows() const;
  void window_destroyed(const std::string& label);

  void deliver(RunEvent& event);
  void request_exit(std::optional<int> code);
  void end_loop(int code);
  // Main thread: the loop is over; dialogs and windows go without any further run event.
  void shut_down();
  void end_process(int code);

  ShellBuilder builder_;
  const std::shared_ptr<const Context> context_;
  const GtkAppOptions options_;
  const std::string bridge_key_;
  const std::shared_ptr<MainThread> main_;

  // Main thread only.
  GObjectRef<WebKitWebContext> web_context_;
  GObjectRef<GdkPixbuf> icon_;
  std::unique_ptr<Guard> guard_;
  AttachedSource second_start_watch_;
  RunEventHandler on_run_event_;
  bool started_ = false;
  bool in_main_loop_ = false;
  std::optional<int> exit_code_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;

  GtkDialogs dialogs_;
  UnavailableTray tray_;
  UnavailableShortcuts shortcuts_;
  linux_backend::XdgAutostart autostart_;
  SystemPaths paths_;
  // Last, so that it is torn down first: its tasks may use everything above until joined.
  Runtime runtime_;
};

}  // namespace orvelle::platform::gtk
