#include "backends/linux/gtk/shell_gtk.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "backends/linux/autostart_xdg.h"
#include "backends/linux/gtk/c_handles.h"
#include "backends/linux/gtk/dialogs_gtk.h"
#include "backends/linux/gtk/page_bridge.h"
#include "backends/linux/gtk/page_scheme_handler.h"
#include "backends/linux/gtk/shortcuts_unavailable.h"
#include "backends/linux/gtk/tray_gtk.h"
#include "backends/linux/gtk/window_gtk.h"
#include "backends/linux/gtk/x11_errors.h"
#include "backends/linux/png_image.h"
#include "backends/linux/single_instance.h"
#include "backends/linux/x11/shortcuts_x11.h"
#include "platform/backend_support.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "util/diagnostic.h"

namespace orvelle::platform::gtk {

namespace {

// This process's command line as the kernel keeps it: every argument, the program first.
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

// A default icon that cannot be decoded leaves the windows without one; nothing is reported.
GObjectRef<GdkPixbuf> decode_icon(const std::vector<std::uint8_t>& png) {
  auto decoded = decode_png(png);
  return decoded ? std::move(*decoded) : nullptr;
}

// GTK would pick its Wayland backend on a Wayland session, while the windowing layer, the hot
// keys and the covered-by-windows test speak X11: the whole program keeps to one X display,
// XWayland there.
constexpr char kAllowedGdkBackends[] = "x11";

bool on_wayland_session() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (session != nullptr && std::string_view(session) == "wayland") ||
         (wayland != nullptr && *wayland != '\0');
}

Result<> open_x_display() {
  gdk_set_allowed_backends(kAllowedGdkBackends);
  if (gtk_init_check(nullptr, nullptr)) return {};
  const char* display = std::getenv("DISPLAY");
  std::string why = display == nullptr || *display == '\0'
                        ? "DISPLAY is not set"
                        : "the display " + std::string(display) + " cannot be opened";
  // GTK tries only the backends GDK_BACKEND names, so one without X11 rules out every display.
  if (const char* chosen = std::getenv("GDK_BACKEND");
      chosen != nullptr && std::string_view(chosen).find("x11") == std::string_view::npos &&
      std::string_view(chosen).find('*') == std::string_view::npos) {
    why = "GDK_BACKEND=" + std::string(chosen) + " leaves GTK no X11 backend";
  }
  return fail("Orvelle needs an X11 display (or XWayland on a Wayland session): " + why);
}

gboolean drain_main_queue(gpointer data) {
  auto queue = static_cast<std::weak_ptr<MainQueue>*>(data)->lock();
  if (!queue || !queue->drain().more) return G_SOURCE_REMOVE;
  return G_SOURCE_CONTINUE;
}

// The main thread's queue, drained from the GLib default main context (dispatched by gtk_main).
// One idle source drains the whole queue, so tasks run in the order they were queued whatever
// order GLib would give separate sources.
std::shared_ptr<MainQueue> gtk_main_queue() {
  return MainQueue::make([](const std::shared_ptr<MainQueue>& queue) {
    GSourceRef source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), drain_main_queue, give_user_data(std::weak_ptr(queue)),
                          destroy_user_data<std::weak_ptr<MainQueue>>);
    g_source_attach(source.get(), g_main_context_default());
  });
}

// How often a web process measures its own memory. The engine's default (every 30 s) reads the
// process's whole memory map each time, the largest part of what an idle page costs; the page's
// memory holds still while nobody looks, and grows only when it draws.
constexpr double kMemoryPollSeconds = 120;

// The pages keep nothing between runs, so their web context keeps nothing on disk.
GObjectRef<WebKitWebContext> make_web_context() {
  GObjectRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
  MemoryPressureSettingsHandle memory(webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_poll_interval(memory.get(), kMemoryPollSeconds);
  return GObjectRef<WebKitWebContext>(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "memory-pressure-settings", memory.get(), nullptr)));
}

}  // namespace

struct GtkApp::Parts {
  Parts(GtkApp& app, std::unique_ptr<Guard> guard)
      : web_context(make_web_context()),
        icon(decode_icon(app.context().default_window_icon_png)),
        guard(std::move(guard)),
        dialogs(app.main_queue(), app.context().identity.product_name),
        tray(app),
        autostart(app.context().identity.product_name, user_config_dir, running_executable),
        paths(app.context().identity.identifier) {}

  static void on_screen_changed(GdkScreen* screen, gpointer data);
  static gboolean on_second_start(gint fd, GIOCondition condition, gpointer data);

  // Main thread only.
  GObjectRef<WebKitWebContext> web_context;
  GObjectRef<GdkPixbuf> icon;
  std::unique_ptr<Guard> guard;
  AttachedSource second_start_watch;
  std::vector<gulong> screen_handlers;
  bool in_main_loop = false;

  GtkDialogs dialogs;
  DesktopTray tray;
  std::unique_ptr<GlobalShortcuts> shortcuts;
  linux_backend::XdgAutostart autostart;
  SystemPaths paths;
  // Last, so that it is torn down first: its tasks may use everything above until joined.
  Runtime runtime;
};

Result<std::shared_ptr<GtkApp>> GtkApp::build(ShellBuilder builder, Context context,
                                              GtkAppOptions options) {
  // The program name is the application id (the windows' WM_CLASS, GDK's leader window); the
  // product name stays the title of the windows alone.
  if (g_get_prgname() == nullptr && !context.identity.identifier.empty()) {
    g_set_prgname(context.identity.identifier.c_str());
  }
  // Before the display: a second start hands over wherever it was started from.
  std::unique_ptr<Guard> guard;
  if (builder.single_instance) {
    std::error_code ignored;
    const linux_backend::Handover mine{.args = command_line(),
                                       .cwd = std::filesystem::current_path(ignored).string()};
    auto acquired = Guard::acquire(linux_backend::runtime_dir(),
                                   linux_backend::instance_name(context.identity.identifier), mine);
    if (!acquired) return std::unexpected(acquired.error());
    if (!*acquired) return std::unexpected(end_handed_over_start(options.end_process));
    guard = std::move(**acquired);
  }

  if (auto opened = open_x_display(); !opened) return std::unexpected(opened.error());
  if (on_wayland_session()) {
    write_diagnostic(
        "[wallpaper] on this Wayland session Orvelle runs through XWayland: the wallpaper is an "
        "X11 window, the covered-by-windows test sees only X11 windows, and the shortcuts work "
        "only while an X11 window has focus");
  }
  if (GdkDisplay* display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display)) {
    survive_x_errors(gdk_x11_display_get_xdisplay(display));
  }
  auto key = make_bridge_key();
  if (!key) return std::unexpected(key.error());
  auto app = std::make_shared<GtkApp>(Key{}, std::move(builder), std::move(context),
                                      std::move(options), std::move(*key), std::move(guard));
  app->watch_second_starts();
  app->watch_screen();
  return app;
}

GtkApp::GtkApp(Key, ShellBuilder builder, Context context, GtkAppOptions options,
               std::string bridge_key, std::unique_ptr<Guard> guard)
    : App(std::move(builder), std::move(context), gtk_main_queue(), std::move(options.end_process)),
      bridge_key_(std::move(bridge_key)),
      parts_(std::make_unique<Parts>(*this, std::move(guard))) {
  // The hot keys' connection is a member of this app and goes with it, so its presses never
  // outlive the app they are delivered to.
  auto hotkeys = x11::X11GlobalShortcuts::open(
      [this](const HotKey& key, ShortcutState state) { deliver_shortcut(key, state); },
      main_thread_call(*this));
  if (hotkeys) {
    parts_->shortcuts = std::move(*hotkeys);
  } else {
    parts_->shortcuts = std::make_unique<UnavailableShortcuts>();
  }
  provide({.dialogs = &parts_->dialogs,
           .tray = &parts_->tray,
           .global_shortcuts = parts_->shortcuts.get(),
           .autostart = &parts_->autostart,
           .paths = &parts_->paths,
           .runtime = &parts_->runtime});
  auto shared = shared_context();
  register_page_scheme(parts_->web_context.get(),
                       std::shared_ptr<const PageAssets>(shared, &shared->page_assets));
}

void GtkApp::watch_second_starts() {
  if (!parts_->guard) return;
  parts_->second_start_watch =
      attach_source(GSourceRef(g_unix_fd_source_new(parts_->guard->listen_fd(), G_IO_IN)),
                    G_SOURCE_FUNC(&Parts::on_second_start), weak_from_this());
}

void GtkApp::watch_screen() {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  // GDK reads RandR's screen-change notices: a new screen size, monitors added, removed, moved
  // or made primary.
  for (const char* signal : {"size-changed", "monitors-changed"}) {
    parts_->screen_handlers.push_back(connect_weak(screen, signal,
                                                   G_CALLBACK(&Parts::on_screen_changed),
                                                   std::weak_ptr<App>(weak_from_this())));
  }
}

void GtkApp::Parts::on_screen_changed(GdkScreen*, gpointer data) {
  if (auto app = weak_target<App>(data)) static_cast<GtkApp&>(*app).screen_changed();
}

GtkApp::~GtkApp() {
  shut_down();
  if (GdkScreen* screen = gdk_screen_get_default();
      screen != nullptr && main_queue()->is_current()) {
    for (const gulong handler : parts_->screen_handlers)
      g_signal_handler_disconnect(screen, handler);
  }
}

gboolean GtkApp::Parts::on_second_start(gint, GIOCondition, gpointer data) {
  if (auto app = std::static_pointer_cast<GtkApp>(weak_target<App>(data))) {
    app->take_second_start();
  }
  return G_SOURCE_CONTINUE;
}

void GtkApp::take_second_start() {
  if (auto handover = parts_->guard->accept_handover()) {
    deliver_second_start(std::move(handover->args), std::move(handover->cwd));
  }
}

void GtkApp::run_loop_impl() {
  parts_->in_main_loop = true;
  gtk_main();
  parts_->in_main_loop = false;
}

void GtkApp::end_loop_impl() {
  parts_->dialogs.close_all();
  if (parts_->in_main_loop) gtk_main_quit();
}

Result<> GtkApp::emit_impl(CheckedEvent event) {
  return run_on_main(
      [app = weak_from_this(), name = event.name(), script = event_dispatch_script(event)] {
        auto alive = std::static_pointer_cast<GtkApp>(app.lock());
        if (!alive) return;
        for (const auto& window : alive->windows())
          static_cast<WebWindow&>(*window).deliver_event(name, script);
      });
}

std::shared_ptr<WebWindow> GtkApp::web_window(std::string_view label) const {
  return std::static_pointer_cast<WebWindow>(get_window(label));
}

Result<std::shared_ptr<Window>> GtkApp::create_window_impl(const WindowConfig& config) {
  auto window = WebWindow::create(config, window_setup(config.label));
  if (!window) return std::unexpected(window.error());
  return std::shared_ptr<Window>(std::move(*window));
}

void GtkApp::close_window_impl(Window& window) {
  static_cast<WebWindow&>(window).destroy_quietly();
}

WebWindowSetup GtkApp::window_setup(const std::string& label) {
  std::optional<BridgeSetup> bridge;
  if (context().global_bridge) {
    const bool may_listen = is_granted(context().grants, label, "event", "listen");
    bridge =
        BridgeSetup{.key = bridge_key_, .script = bridge_script(bridge_key_, label, may_listen)};
  }
  std::weak_ptr<GtkApp> app = std::static_pointer_cast<GtkApp>(shared_from_this());
  return WebWindowSetup{
      .main = main_queue(),
      .web_context = parts_->web_context.get(),
      .bridge = std::move(bridge),
      .icon = parts_->icon.get(),
      .on_page_call =
          [app](Invoke call) {
            if (auto alive = app.lock()) alive->dispatch_page_call(std::move(call));
          },
      .on_destroyed =
          [app](WebWindow& window) {
            if (auto alive = app.lock()) alive->window_destroyed(window);
          },
  };
}

}  // namespace orvelle::platform::gtk
