/*
 * Builds and drives the GTK application. build opens the display and, when a single instance is
 * wanted, either takes the instance guard or hands this start to the running instance. It then
 * constructs the app, and start_services sets up the web context, page scheme, icon and the watch
 * for later starts. run creates the windows, delivers Ready and runs gtk_main until end_loop quits
 * it; shut_down then closes the main-thread queue and the dialogs and destroys the remaining
 * windows without run events. Windows sit in a label-keyed map under windows_mutex_, so lookups
 * and emit may come from any thread, while creation stays on the main thread.
 */
#include "platform/linux/gtk/gtk_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/linux/gtk/page_bridge.h"
#include "platform/linux/gtk/page_scheme_handler.h"
#include "platform/linux/gtk/x11_errors.h"

namespace orvelle::platform::gtk {

namespace {

// This process's command line as the kernel keeps it: every argument, the program first.
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // The arguments are NUL-separated: "app\0-v\0" gives "app" then "-v". After the final NUL, start
  // equals raw.size(), so no empty trailing argument is added. An unreadable file gives an empty
  // list.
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
  if (png.empty()) return nullptr;
  auto loader = adopt(gdk_pixbuf_loader_new());
  // Decoding counts as successful only when both the write and the close that finishes the image
  // succeed.
  const bool loaded = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (pixbuf == nullptr) {
    (void)gdk_pixbuf_loader_close(loader.get(), nullptr);
    return nullptr;
  }
  // The loader owns the pixbuf it hands out, so a reference of our own is taken before the loader
  // is released.
  return retain(pixbuf);
}

}  // namespace

Result<std::shared_ptr<GtkApp>> GtkApp::build(ShellBuilder builder, Context context,
                                              GtkAppOptions options) {
  // The program name is the application id (the windows' WM_CLASS, GDK's leader window); the
  // product name stays the title of the windows alone.
  if (g_get_prgname() == nullptr && !context.identity.identifier.empty()) {
    g_set_prgname(context.identity.identifier.c_str());
  }
  // With null arguments, GTK parses no command-line options; false means no display could be
  // opened.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display");
  // Installed after gtk_init_check, so the handler it chains to is the one GDK set up.
  tolerate_foreign_window_destruction();

  std::unique_ptr<Guard> guard;
  if (builder.single_instance) {
    std::error_code ignored;
    // If the working directory cannot be read, the error overload yields an empty path, so cwd is
    // empty rather than the start failing.
    const linux_backend::Handover mine{.args = command_line(),
                                       .cwd = std::filesystem::current_path(ignored).string()};
    auto acquired =
        Guard::acquire(linux_backend::runtime_dir(), context.identity.identifier + "-sim", mine);
    if (!acquired) return std::unexpected(acquired.error());
    if (!*acquired) {
      // The running instance has this start's arguments; nothing was created here.
      if (options.end_process) {
        options.end_process(0);
      } else {
        std::exit(0);
      }
      // Reached only when an end_process hook returns instead of ending the process.
      return fail("the running instance was handed this start");
    }
    guard = std::move(**acquired);
  }

  auto key = make_bridge_key();
  if (!key) return std::unexpected(key.error());
  auto app = std::make_shared<GtkApp>(Key{}, std::move(builder), std::move(context),
                                      std::move(options), std::move(*key));
  // Done after make_shared because start_services needs self(), and shared_from_this cannot work
  // inside the constructor.
  app->start_services(std::move(guard));
  return app;
}

// Key is private, so only build can create an app. context_ is initialised before dialogs_,
// autostart_ and paths_, which read it.
GtkApp::GtkApp(Key, ShellBuilder builder, Context context, GtkAppOptions options,
               std::string bridge_key)
    : builder_(std::move(builder)),
      context_(std::make_shared<const Context>(std::move(context))),
      options_(std::move(options)),
      bridge_key_(std::move(bridge_key)),
      main_(std::make_shared<MainThread>()),
      dialogs_(main_, context_->identity.product_name),
      autostart_(context_->identity.product_name, user_config_dir, running_executable),
      paths_(context_->identity.identifier) {}

GtkApp::~GtkApp() {
  if (is_main_thread()) {
    shut_down();
  } else {
    // GTK objects may only be touched on the main thread: left to the process's end.
    main_->close();
  }
}

void GtkApp::start_services(std::unique_ptr<Guard> guard) {
  // The pages keep nothing between runs, so their web context keeps nothing on disk.
  web_context_ = adopt(webkit_web_context_new_ephemeral());
  register_page_scheme(web_context_.get(),
                       std::shared_ptr<const PageAssets>(context_, &context_->page_assets));
  icon_ = decode_icon(context_->default_window_icon_png);
  guard_ = std::move(guard);
  if (guard_) {
    // The callback gets a weak pointer, so a readable socket after the app is gone does nothing.
    second_start_watch_ =
        attach_source(g_unix_fd_source_new(guard_->listen_fd(), G_IO_IN),
                      G_SOURCE_FUNC(&GtkApp::on_second_start), std::weak_ptr(self()));
  }
}

gboolean GtkApp::on_second_start(gint, GIOCondition, gpointer data) {
  if (auto app = weak_target<GtkApp>(data)) app->take_second_start();
  // Keeps the watch attached so that every later start is taken, not just the first.
  return G_SOURCE_CONTINUE;
}

void GtkApp::take_second_start() {
  auto handover = guard_->accept_handover();
  // A failed accept, or a start arriving after the loop ended, is dropped without calling the
  // handler.
  if (!handover || main_->closed()) return;
  if (auto& handler = builder_.single_instance; handler && *handler) {
    (*handler)(*this, std::move(handover->args), std::move(handover->cwd));
  }
}

int GtkApp::run(RunEventHandler on_run_event) {
  if (!is_main_thread()) {
    std::fputs("Failed to setup app: the event loop must run on the main thread\n", stderr);
    // 101 is returned both here and when window setup fails.
    return 101;
  }
  // A second call does not run the loop again; it returns the recorded code, or 0.
  if (started_) return exit_code_.value_or(0);
  started_ = true;
  on_run_event_ = std::move(on_run_event);

  if (!create_windows_and_set_up(*this, builder_.setup)) {
    shut_down();
    return 101;
  }

  RunEvent ready = run_event::Ready{};
  deliver(ready);
  // If the loop was ended while Ready was delivered, end_loop could not call gtk_main_quit because
  // in_main_loop_ was false, so gtk_main must not be entered.
  if (!main_->closed()) {
    in_main_loop_ = true;
    gtk_main();
    in_main_loop_ = false;
  }
  shut_down();
  return exit_code_.value_or(0);
}

void GtkApp::deliver(RunEvent& event) {
  if (on_run_event_) on_run_event_(*this, event);
}

void GtkApp::request_exit(std::optional<int> code) {
  if (main_->closed()) return;
  RunEvent event = run_event::ExitRequested{.code = code};
  deliver(event);
  // The handler can set prevented to keep the loop running; a missing code exits with 0.
  if (!std::get<run_event::ExitRequested>(event).prevented) end_loop(code.value_or(0));
}

void GtkApp::end_loop(int code) {
  // Only the first call records its code; later calls find main_ closed and do nothing.
  if (main_->closed()) return;
  exit_code_ = code;
  main_->close();
  dialogs_.close_all();
  if (in_main_loop_) gtk_main_quit();
}

void GtkApp::shut_down() {
  main_->close();
  dialogs_.close_all();
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> closing;
  {
    std::lock_guard lock(windows_mutex_);
    // The map is emptied under the lock, but windows are destroyed outside it, because destruction
    // can reach window_destroyed, which takes the same lock.
    closing.swap(windows_);
  }
  for (auto& [label, window] : closing)
    window->destroy_quietly();
}

void GtkApp::exit(int code) {
  // This is posted even on the main thread, so request_exit, with its chance to prevent the exit,
  // runs from the loop.
  auto posted = main_->post([weak = std::weak_ptr(self()), code] {
    if (auto app = weak.lock()) app->request_exit(code);
  });
  if (posted) return;
  // The loop cannot take the request any more: clean up and end the process with the code.
  if (is_main_thread()) shut_down();
  end_process(code);
}

void GtkApp::end_process(int code) {
  if (options_.end_process) {
    options_.end_process(code);
  } else {
    std::exit(code);
  }
}

Result<> GtkApp::emit(std::string_view event, std::string payload_json) {
  // A payload that cannot be turned into a script fails here, before anything is queued.
  auto script = event_dispatch_script(event, payload_json);
  if (!script) return std::unexpected(script.error());
  return main_->run([weak = std::weak_ptr(self()), script = std::move(*script)] {
    auto app = weak.lock();
    if (!app) return;
    // windows() returns a copy taken under the lock, so scripts run without holding
    // windows_mutex_.
    for (const auto& window : app->windows())
      window->run_in_page(script);
  });
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
  return web_window(label);
}

std::shared_ptr<WebWindow> GtkApp::web_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  // The std::less<> comparator lets a string_view be looked up without building a std::string.
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<WebWindow>> GtkApp::windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<WebWindow>> all;
  for (const auto& [label, window] : windows_)
    all.push_back(window);
  return all;
}

Result<std::unique_ptr<WindowBuilder>> GtkApp::window_builder(const WindowConfig& config) {
  if (!is_main_thread()) return fail("windows are made on the main thread");
  return std::make_unique<RecordWindowBuilder<GtkApp>>(self(), config);
}

Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowConfig& config) {
  if (!is_main_thread()) return fail("windows are made on the main thread");
  if (main_->closed()) return fail("the event loop has ended");
  // The check and the insert below both run on the main thread, so no other creation can slip in
  // between them.
  if (web_window(config.label)) {
    return fail("a window with the label " + config.label + " already exists");
  }
  auto window = WebWindow::create(config, window_setup(config.label));
  if (!window) return std::unexpected(window.error());
  std::lock_guard lock(windows_mutex_);
  windows_.emplace(config.label, *window);
  return std::shared_ptr<Window>(*window);
}

WebWindowSetup GtkApp::window_setup(const std::string& label) {
  std::optional<BridgeSetup> bridge;
  if (context_->global_bridge) {
    // The permission is looked up per label, so each window's bridge script may differ.
    const bool may_listen = is_granted(context_->grants, label, "event", "listen");
    bridge =
        BridgeSetup{.key = bridge_key_, .script = bridge_script(bridge_key_, label, may_listen)};
  }
  std::weak_ptr<GtkApp> weak = self();
  return WebWindowSetup{
      .main = main_,
      .web_context = web_context_.get(),
      .bridge = std::move(bridge),
      .icon = icon_.get(),
      .on_page_call =
          [weak](Invoke call) {
            // Callbacks hold only a weak pointer; a window outliving the app drops page calls and
            // destroy notices.
            if (auto app = weak.lock()) {
              dispatch_invoke(*app, app->builder_.invoke_handler, std::move(call));
            }
          },
      .on_destroyed =
          [weak](const std::string& destroyed) {
            if (auto app = weak.lock()) app->window_destroyed(destroyed);
          },
  };
}

void GtkApp::window_destroyed(const std::string& label) {
  bool none_left;
  {
    std::lock_guard lock(windows_mutex_);
    // Only the window that went: a newer one with the same label stays.
    if (auto found = windows_.find(label);
        found != windows_.end() && found->second->gtk_window() == nullptr) {
      windows_.erase(found);
    }
    none_left = windows_.empty();
  }
  if (main_->closed()) return;
  RunEvent destroyed = run_event::WindowDestroyed{.label = label};
  deliver(destroyed);
  // When the last window goes, an exit is requested with no code, which means 0 unless the handler
  // prevents it.
  if (none_left) request_exit(std::nullopt);
}

}  // namespace orvelle::platform::gtk
