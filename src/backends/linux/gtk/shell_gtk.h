// The desktop shell on GTK 3 + WebKitGTK (X11): the event loop is gtk_main on the thread that
// built the app; windows are GtkWindows with a web view showing the application's own origin;
// page calls and events go through the page bridge.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "util/result.h"

namespace orvelle::platform::linux_backend {
class SingleInstanceGuard;
}

namespace orvelle::platform::gtk {

class WebWindow;
struct WebWindowSetup;

struct GtkAppOptions {
  // Ends the process and does not return. Default: std::exit.
  EndProcess end_process;
};

class GtkApp final : public App {
  struct Key {
    explicit Key() = default;
  };
  using Guard = linux_backend::SingleInstanceGuard;

 public:
  // On the thread that is to be the main thread. When the builder asks for a single instance and
  // another one runs, hands this start over to it and ends the process with 0 before anything is
  // created (the display is not even opened); otherwise opens the display.
  static Result<std::shared_ptr<GtkApp>> build(ShellBuilder builder, Context context,
                                               GtkAppOptions options = {});

  GtkApp(Key, ShellBuilder builder, Context context, GtkAppOptions options, std::string bridge_key,
         std::unique_ptr<Guard> guard);
  ~GtkApp() override;

  // Any thread: the window with that label as this backend made it; null when there is none.
  std::shared_ptr<WebWindow> web_window(std::string_view label) const;

 private:
  // The GTK and WebKit objects and the services this backend provides: shell_gtk.cpp.
  struct Parts;

  // Right after construction, once the app can hand out weak references to itself.
  void watch_second_starts();
  // Likewise: hears of changes of the screen's size and monitors.
  void watch_screen();
  void take_second_start();
  WebWindowSetup window_setup(const std::string& label);

  Result<std::shared_ptr<Window>> create_window_impl(const WindowConfig& config) override;
  void close_window_impl(Window& window) override;
  Result<> emit_impl(CheckedEvent event) override;
  void run_loop_impl() override;
  void end_loop_impl() override;

  const std::string bridge_key_;
  const std::unique_ptr<Parts> parts_;
};

}  // namespace orvelle::platform::gtk
