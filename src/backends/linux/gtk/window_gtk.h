// A window built from a window record: a GtkWindow holding one WebKitWebView that shows a page
// of the application's origin. The GTK objects are made, used and let go on the main thread
// only; the Window methods reach them from any thread through the main thread's queue.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/linux/gtk/c_handles.h"
#include "backends/linux/gtk/reload_backoff.h"
#include "platform/backend_support.h"
#include "platform/invoke.h"
#include "platform/window.h"

namespace orvelle::platform::gtk {

// The page bridge of one window.
struct BridgeSetup {
  std::string key;     // this run's bridge key
  std::string script;  // the user script that defines nativeBridge
};

class WebWindow;

struct WebWindowSetup {
  std::shared_ptr<MainQueue> main;
  WebKitWebContext* web_context = nullptr;
  std::optional<BridgeSetup> bridge;  // none: the page gets no bridge
  GdkPixbuf* icon = nullptr;          // none: no icon of our own
  // Main thread: a page call that passed the bridge's checks.
  std::function<void(Invoke call)> on_page_call;
  // Main thread: the toplevel was destroyed by anyone but destroy_quietly().
  std::function<void(WebWindow& window)> on_destroyed;
};

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Main thread.
  static Result<std::shared_ptr<WebWindow>> create(const WindowConfig& config,
                                                   WebWindowSetup setup);
  WebWindow(Key, std::string label, WebWindowSetup setup);
  // GTK objects may only be let go on the main thread: elsewhere the toplevel and its web view
  // are left to the process's end.
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<> show() override;
  Result<> hide() override;
  Result<NativeWindow> native_handle() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<> set_size(PhysicalSize size) override;
  Result<> set_position(PhysicalPosition position) override;
  Result<> set_content_visible(bool visible) override;

  // Main thread; null once the window is gone.
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const { return view_; }
  // Main thread: runs `script` in the page when it is one of the application's pages.
  void run_in_page(const std::string& script);
  // Main thread: hands the page the script that dispatches event `name`. A page nobody sees
  // (its window hidden, or its content hidden while covered) keeps only the latest script of
  // each event, and runs them, in the order they came, once it is seen again. The latest of each
  // is kept after it ran too: a page loaded again after its web process died is handed them
  // again once it has loaded.
  void deliver_event(const std::string& name, std::string script);
  // Main thread: destroys the toplevel without reporting it (the shell is shutting down).
  void destroy_quietly();

 private:
  struct PendingReply {
    ScriptReplyRef reply;
    GObjectRef<JSCContext> context;
  };

  void build(const WindowConfig& config, const std::string& url);
  Result<> gone() const;
  // A change carried out on the main thread (posted from elsewhere).
  Result<> change(std::function<void(WebWindow&)> apply);
  template <class T>
  Result<T> query(std::function<Result<T>(WebWindow&)> ask);

  static void on_destroy(GtkWidget* widget, gpointer data);
  static void on_view_mapped(GtkWidget* widget, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data);
  static gboolean on_reload_due(gpointer data);
  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent* event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static gboolean on_page_message(WebKitUserContentManager* manager, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data);
  void handle_destroyed();
  void handle_web_process_terminated(WebKitWebProcessTerminationReason reason);
  // Runs the events the page has not been given yet, once it is seen and loaded.
  void run_held_events();
  void handle_page_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void send_reply(std::uint64_t id, const std::string& text);

  const std::string label_;
  WebWindowSetup setup_;
  std::atomic<bool> alive_{true};

  // Main thread only.
  bool quiet_ = false;
  WidgetHandle toplevel_;
  WebKitWebView* view_ = nullptr;  // owned by toplevel_
  GObjectRef<WebKitUserContentManager> content_manager_;
  std::uint64_t next_reply_ = 0;
  std::map<std::uint64_t, PendingReply> pending_replies_;
  std::string page_url_;
  bool reloading_ = false;  // the web process died; the page has not loaded again yet
  // The latest script of each event, oldest first, one per name, and whether the page in its
  // current web process still has to run it.
  struct Event {
    std::string name;
    std::string script;
    bool held = true;
  };
  std::vector<Event> events_;
  ReloadBackoff reload_backoff_;
  // What the toplevel's X event filter is given; lives as long as this window.
  std::unique_ptr<std::weak_ptr<WebWindow>> filter_target_;
  AttachedSource reload_timer_;
};

}  // namespace orvelle::platform::gtk
