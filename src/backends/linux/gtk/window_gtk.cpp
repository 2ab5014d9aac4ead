#include "backends/linux/gtk/window_gtk.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "backends/linux/gtk/page_bridge.h"
#include "backends/linux/x11/monitors.h"
#include "util/diagnostic.h"

namespace orvelle::platform::gtk {

namespace {

// A string field of the message a page posted; none when absent or not a string.
std::optional<std::string> string_field(JSCValue* message, const char* name) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  GObjectRef<JSCValue> field(jsc_value_object_get_property(message, name));
  if (!field || !jsc_value_is_string(field.get())) return std::nullopt;
  GCharPtr text(jsc_value_to_string(field.get()));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

gint logical_pixels(std::uint32_t physical, gint scale) {
  return std::max<gint>(1, static_cast<gint>(std::lround(static_cast<double>(physical) / scale)));
}

// Until the page paints, GTK's own window background (light grey) and the web view's (white)
// would show: both take the record's colour from the start.
void paint_background(GtkWidget* toplevel, WebKitWebView* view, RgbColor color) {
  const GdkRGBA rgba{.red = color.red / 255.0,
                     .green = color.green / 255.0,
                     .blue = color.blue / 255.0,
                     .alpha = 1.0};
  webkit_web_view_set_background_color(view, &rgba);
  const std::string rule = "window { background-color: rgb(" + std::to_string(color.red) + ", " +
                           std::to_string(color.green) + ", " + std::to_string(color.blue) + "); }";
  GObjectRef<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(toplevel),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

Result<std::shared_ptr<WebWindow>> WebWindow::create(const WindowConfig& config,
                                                     WebWindowSetup setup) {
  if (!setup.main->is_current()) return fail("windows are made on the main thread");
  auto url = resolve_page_url(config.url);
  if (!url) return std::unexpected(url.error());
  auto window = std::make_shared<WebWindow>(Key{}, config.label, std::move(setup));
  window->build(config, *url);
  return window;
}

WebWindow::WebWindow(Key, std::string label, WebWindowSetup setup)
    : label_(std::move(label)), setup_(std::move(setup)) {}

WebWindow::~WebWindow() {
  if (setup_.main->is_current()) return;
  (void)toplevel_.release();
  (void)content_manager_.release();
}

void WebWindow::build(const WindowConfig& config, const std::string& url) {
  toplevel_.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  auto* window = GTK_WINDOW(toplevel_.get());
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, std::max(1, static_cast<int>(std::lround(config.width))),
                              std::max(1, static_cast<int>(std::lround(config.height))));
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focus);
  gtk_window_set_focus_on_map(window, config.focus);
  // An undecorated X11 window has no shadow of its own, so `shadow` asks for nothing here.
  if (config.visible_on_all_workspaces) gtk_window_stick(window);
  if (setup_.icon != nullptr) gtk_window_set_icon(window, setup_.icon);

  content_manager_ = adopt(webkit_user_content_manager_new());
  if (setup_.bridge) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(),
                                                                           kBridgeHandler, nullptr);
    const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
    connect_weak(content_manager_.get(), signal.c_str(), G_CALLBACK(on_page_message),
                 weak_from_this());
    // Only the top frame of the application's own pages gets the bridge.
    const std::string app_pages = std::string(kAppOrigin) + "/*";
    const char* allow_list[] = {app_pages.c_str(), nullptr};
    UserScriptRef script(
        webkit_user_script_new(setup_.bridge->script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(content_manager_.get(), script.get());
  }

  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup_.web_context,
                              "user-content-manager", content_manager_.get(), nullptr));
  view_ = WEBKIT_WEB_VIEW(view);
  if (config.background_color) paint_background(toplevel_.get(), view_, *config.background_color);
  // Composited, a full-screen page holds a texture per layer in the web process and a copy of
  // each frame in this one (with a GL context of its own), several hundred megabytes under
  // software GL. Painted without compositing, WebGL canvases are still drawn by the GPU and read
  // back once per frame into the one page buffer: the same picture at a fraction of the memory.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  connect_weak(view, "decide-policy", G_CALLBACK(on_decide_policy), weak_from_this());
  // The engine's own menu (Back, Forward, Reload…) has nothing to offer the application's pages.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  connect_weak(view, "map", G_CALLBACK(on_view_mapped), weak_from_this());
  connect_weak(view, "load-changed", G_CALLBACK(on_load_changed), weak_from_this());
  connect_weak(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
               weak_from_this());
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  connect_weak(toplevel_.get(), "destroy", G_CALLBACK(on_destroy), weak_from_this());

  page_url_ = url;
  webkit_web_view_load_uri(view_, page_url_.c_str());
  // A hidden window exists on the X server too, unmapped, with the same id from now on.
  gtk_widget_realize(toplevel_.get());
  if (GdkWindow* realized = gtk_widget_get_window(toplevel_.get());
      realized != nullptr && GDK_IS_X11_WINDOW(realized)) {
    filter_target_ = std::make_unique<std::weak_ptr<WebWindow>>(weak_from_this());
    gdk_window_add_filter(realized, on_x_event, filter_target_.get());
  }
  if (config.visible) gtk_widget_show(toplevel_.get());
}

GtkWindow* WebWindow::gtk_window() const {
  return toplevel_ ? GTK_WINDOW(toplevel_.get()) : nullptr;
}

Result<> WebWindow::gone() const {
  return fail("the window " + label_ + " was destroyed");
}

Result<> WebWindow::change(std::function<void(WebWindow&)> apply) {
  if (!alive_.load()) return gone();
  return setup_.main->run([self = shared_from_this(), apply = std::move(apply)] {
    if (self->toplevel_) apply(*self);
  });
}

template <class T>
Result<T> WebWindow::query(std::function<Result<T>(WebWindow&)> ask) {
  if (!alive_.load()) return std::unexpected(gone().error());
  std::optional<Result<T>> answer;  // written by the main thread while this one waits
  auto ran = setup_.main->run_and_wait([&answer, &ask, self = shared_from_this()] {
    if (self->toplevel_) {
      answer = ask(*self);
    } else {
      answer = std::unexpected(self->gone().error());
    }
  });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*answer);
}

Result<bool> WebWindow::is_visible() {
  return query<bool>([](WebWindow& self) -> Result<bool> {
    return gtk_widget_get_visible(self.toplevel_.get()) != FALSE;
  });
}

Result<> WebWindow::show() {
  return change([](WebWindow& self) { gtk_widget_show(self.toplevel_.get()); });
}

Result<> WebWindow::hide() {
  return change([](WebWindow& self) { gtk_widget_hide(self.toplevel_.get()); });
}

Result<NativeWindow> WebWindow::native_handle() {
  return query<NativeWindow>([](WebWindow& self) -> Result<NativeWindow> {
    gtk_widget_realize(self.toplevel_.get());
    GdkWindow* window = gtk_widget_get_window(self.toplevel_.get());
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) {
      return fail("the window " + self.label_ + " has no X11 window");
    }
    return NativeWindow{gdk_x11_window_get_xid(window)};
  });
}

Result<std::optional<Monitor>> WebWindow::primary_monitor() {
  return query<std::optional<Monitor>>([](WebWindow& self) -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(self.toplevel_.get());
    if (!GDK_IS_X11_DISPLAY(display)) return std::optional<Monitor>{};
    // The windowing layer's choice of primary monitor, on GDK's connection: RandR's pixels are
    // physical ones.
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    const int screen = DefaultScreen(xdisplay);
    const auto monitors = x11::screen_monitors(
        xdisplay, RootWindow(xdisplay, screen),
        {0, 0, DisplayWidth(xdisplay, screen), DisplayHeight(xdisplay, screen)});
    const Rect& area = monitors.front().rect;
    return Monitor{
        .position = {area.left, area.top},
        .size = {static_cast<std::uint32_t>(area.width()),
                 static_cast<std::uint32_t>(area.height())},
        .scale_factor = static_cast<double>(gtk_widget_get_scale_factor(self.toplevel_.get()))};
  });
}

Result<> WebWindow::set_size(PhysicalSize size) {
  return change([size](WebWindow& self) {
    const gint scale = gtk_widget_get_scale_factor(self.toplevel_.get());
    const gint width = logical_pixels(size.width, scale);
    const gint height = logical_pixels(size.height, scale);
    auto* window = GTK_WINDOW(self.toplevel_.get());
    // GTK drops a gtk_window_resize made while an earlier size change is still unanswered by
    // the window manager, and a window that is not resizable then falls back to its old size.
    // Its size request is kept and applied again at every layout, and for such a window it is
    // the fixed size anyway; a resizable window keeps no minimum and is resized once.
    if (!gtk_window_get_resizable(window)) {
      gtk_widget_set_size_request(self.toplevel_.get(), width, height);
    }
    gtk_window_resize(window, width, height);
  });
}

Result<> WebWindow::set_position(PhysicalPosition position) {
  return change([position](WebWindow& self) {
    const gint scale = gtk_widget_get_scale_factor(self.toplevel_.get());
    gtk_window_move(GTK_WINDOW(self.toplevel_.get()), position.x / scale, position.y / scale);
  });
}

Result<> WebWindow::set_content_visible(bool visible) {
  return change([visible](WebWindow& self) {
    // WebKit counts a view as seen while it is mapped: an unmapped view stops its animation
    // frames and its compositing, and tells the page it is hidden, as when the whole window is
    // hidden. The toplevel keeps its size request, so hiding its only child leaves it as it is.
    if (self.view_ == nullptr) return;
    if (visible) {
      gtk_widget_show(GTK_WIDGET(self.view_));
    } else {
      gtk_widget_hide(GTK_WIDGET(self.view_));
    }
  });
}

void WebWindow::run_in_page(const std::string& script) {
  if (view_ == nullptr) return;
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !is_app_origin(uri)) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::deliver_event(const std::string& name, std::string script) {
  if (view_ == nullptr) return;
  std::erase_if(events_, [&](const Event& event) { return event.name == name; });
  // Each script the page runs wakes the web process and the engine's memory-release timers in
  // both processes; what an unseen page would show is replaced before anyone sees it anyway.
  // A page loading again in a new web process has no listeners yet, and would drop it.
  const bool run_now = !reloading_ && gtk_widget_get_mapped(GTK_WIDGET(view_));
  if (run_now) run_in_page(script);
  events_.push_back({.name = name, .script = std::move(script), .held = !run_now});
}

void WebWindow::run_held_events() {
  if (view_ == nullptr || reloading_ || !gtk_widget_get_mapped(GTK_WIDGET(view_))) return;
  for (Event& event : events_) {
    if (!event.held) continue;
    event.held = false;
    run_in_page(event.script);
  }
}

void WebWindow::on_view_mapped(GtkWidget*, gpointer data) {
  if (auto self = weak_target<WebWindow>(data)) self->run_held_events();
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto self = weak_target<WebWindow>(data);
  if (!self) return;
  if (event != WEBKIT_LOAD_FINISHED || !self->reloading_) return;
  // The page's scripts have run and put their listeners in place; its own catch-up call (the
  // snapshot) may still be on its way, and gives the same or later state.
  self->reloading_ = false;
  self->run_held_events();
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
  if (auto self = weak_target<WebWindow>(data)) self->handle_web_process_terminated(reason);
}

void WebWindow::handle_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  if (view_ == nullptr) return;
  // The new web process starts with an empty page: it gets the latest of every event again.
  reloading_ = true;
  for (Event& event : events_)
    event.held = true;
  const char* why = "it crashed or was killed";
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = "it went over its memory limit";
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) why = "it was ended";
  const auto wait = reload_backoff_.next_wait(ReloadBackoff::Clock::now());
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  write_diagnostic("[wallpaper] the page's web process ended (" + std::string(why) +
                   "); loading the page again" +
                   (seconds > 0 ? " in " + std::to_string(seconds) + " s" : std::string()));
  reload_timer_ = attach_source(
      GSourceRef(g_timeout_source_new(
          static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()))),
      on_reload_due, weak_from_this());
}

gboolean WebWindow::on_reload_due(gpointer data) {
  if (auto self = weak_target<WebWindow>(data); self && self->view_ != nullptr) {
    webkit_web_view_load_uri(self->view_, self->page_url_.c_str());
  }
  return G_SOURCE_REMOVE;
}

void WebWindow::destroy_quietly() {
  quiet_ = true;
  toplevel_.reset();  // the "destroy" handler lets go of the rest
}

GdkFilterReturn WebWindow::on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(native);
  if (event->type != DestroyNotify) return GDK_FILTER_CONTINUE;
  auto self = static_cast<std::weak_ptr<WebWindow>*>(data)->lock();
  if (!self || !self->toplevel_) return GDK_FILTER_CONTINUE;
  GdkWindow* window = gtk_widget_get_window(self->toplevel_.get());
  if (window == nullptr || event->xdestroywindow.window != gdk_x11_window_get_xid(window)) {
    return GDK_FILTER_CONTINUE;
  }
  // Another client destroyed the window. Left to GDK, the window would lose its frame clock
  // first (with a warning that it was "unexpectedly destroyed"), and widgets that still drew by
  // that clock would then be taken down against a clock that is gone. Taken down here, while
  // the clock is still there; the "destroy" handler reports it as before. The requests GDK makes
  // for the windows that are gone fail as expected.
  gtk_widget_destroy(self->toplevel_.get());
  return GDK_FILTER_REMOVE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
  if (auto self = weak_target<WebWindow>(data)) self->handle_destroyed();
}

void WebWindow::handle_destroyed() {
  // GTK destroys the toplevel (and the web view in it) now: let go of every GTK object here, on
  // the main thread, whoever keeps this Window afterwards.
  (void)toplevel_.release();
  view_ = nullptr;
  alive_.store(false);
  reload_timer_.reset();
  pending_replies_.clear();
  content_manager_.reset();
  if (!quiet_ && setup_.on_destroyed) setup_.on_destroyed(*this);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // No popups and no new windows, whatever they would show.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      break;
  }
  return FALSE;
}

gboolean WebWindow::on_page_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
  auto self = weak_target<WebWindow>(data);
  if (!self) return FALSE;
  self->handle_page_message(message, reply);
  return TRUE;
}

void WebWindow::handle_page_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  const std::uint64_t id = next_reply_++;
  pending_replies_.emplace(
      id, PendingReply{ScriptReplyRef::retain(reply), retain(jsc_value_get_context(message))});

  const BridgeMessage posted{.key = string_field(message, "key"),
                             .command = string_field(message, "cmd"),
                             .args_json = string_field(message, "args")};
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  auto call = accept_bridge_call(posted, setup_.bridge ? setup_.bridge->key : std::string(),
                                 uri != nullptr ? uri : "");
  const std::string command = call ? call->command : posted.command.value_or("");
  // The program may answer later and from any thread; the reply is sent on the main thread,
  // and only while this window still exists.
  auto answer = [main = setup_.main, weak = weak_from_this(), id,
                 command](Result<std::string> result) {
    (void)main->run([weak, id, text = bridge_reply(command, result)] {
      if (auto self = weak.lock()) self->send_reply(id, text);
    });
  };
  if (!call) {
    answer(std::unexpected(call.error()));
    return;
  }
  setup_.on_page_call(Invoke(std::move(call->command), std::move(call->args), std::move(answer)));
}

void WebWindow::send_reply(std::uint64_t id, const std::string& text) {
  auto found = pending_replies_.find(id);
  if (found == pending_replies_.end()) return;
  PendingReply pending = std::move(found->second);
  pending_replies_.erase(found);
  GObjectRef<JSCValue> value(jsc_value_new_string(pending.context.get(), text.c_str()));
  webkit_script_message_reply_return_value(pending.reply.get(), value.get());
}

}  // namespace orvelle::platform::gtk
