// For tests of the GTK shell: runs a script in a window's page and waits for its result, and
// runs the real program with a driver beside it.
#pragma once

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "backends/linux/gtk/c_handles.h"
#include "backends/linux/gtk/shell_gtk.h"
#include "backends/linux/gtk/window_gtk.h"
#include "config/context.h"
#include "platform/invoke.h"
#include "platform/win32.h"
#include "util/channel.h"
#include "util/result.h"

namespace orvelle::testing {

namespace detail {

// Any thread but the main one: starts `body` as an async function in the page of window `label`;
// the future has the JSON of its result, or the page's error. `engine`, when given, gets whether
// the engine counts the page's web process as responsive as the call starts.
inline Result<std::future<Result<nlohmann::json>>> call_in_page(
    const std::shared_ptr<platform::gtk::GtkApp>& app, const std::string& label, std::string body,
    std::shared_ptr<std::promise<std::string>> engine = nullptr) {
  using Answer = std::shared_ptr<std::promise<Result<nlohmann::json>>>;
  auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto future = answer->get_future();
  auto posted =
      app->run_on_main([weak = std::weak_ptr(app), label, body = std::move(body), answer, engine] {
        auto app = weak.lock();
        auto window = app ? app->web_window(label) : nullptr;
        if (!window || !window->web_view()) {
          if (engine) engine->set_value("no web view for " + label);
          answer->set_value(fail("no web view for " + label));
          return;
        }
        if (engine) {
          engine->set_value(webkit_web_view_get_is_web_process_responsive(window->web_view())
                                ? "web process responsive"
                                : "web process unresponsive");
        }
        webkit_web_view_call_async_javascript_function(
            window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Answer> owned(static_cast<Answer*>(data));
              GError* raw_error = nullptr;
              platform::GObjectRef<JSCValue> value(
                  webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                        result, &raw_error));
              platform::GErrorPtr error(raw_error);
              if (error) {
                (*owned)->set_value(fail(error->message));
                return;
              }
              platform::GCharPtr text(jsc_value_to_json(value.get(), 0));
              (*owned)->set_value(text ? nlohmann::json::parse(text.get()) : nlohmann::json());
            },
            platform::give_user_data(answer));
      });
  if (!posted) return std::unexpected(posted.error());
  return future;
}

// After a call that never answered: what the main thread, the web process and the page say now,
// each within a few seconds, so that the failure tells a stuck program or engine from a page
// that never reached the state waited for.
inline std::string state_after_timeout(const std::shared_ptr<platform::gtk::GtkApp>& app,
                                       const std::string& label) {
  constexpr auto kGrace = std::chrono::seconds(5);
  auto engine = std::make_shared<std::promise<std::string>>();
  auto said = engine->get_future();
  auto probe = call_in_page(app, label, R"JS(
    return { visibility: document.visibilityState,
             body: Object.fromEntries([...document.body.attributes].map((a) => [a.name, a.value])) };
  )JS",
                            engine);
  if (!probe) return "; " + probe.error().message;
  if (said.wait_for(kGrace) != std::future_status::ready) {
    return "; the main thread did not run a task within 5 s";
  }
  const std::string state = "; " + said.get();
  if (probe->wait_for(kGrace) != std::future_status::ready) {
    return state + "; a second call in the page did not answer within 5 s either";
  }
  auto page = probe->get();
  return state + "; the page now: " + (page ? page->dump() : page.error().message);
}

}  // namespace detail

// The web processes WebKit started for this process's pages (its WebKitWebProcess children).
inline std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (name) state parent …": the name, cut to 15 bytes, may hold spaces and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
      continue;
    }
    const std::string command = stat.substr(open + 1, close - open - 1);
    const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if (command.starts_with("WebKitWebProc") && parent == ::getpid()) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// Any thread but the main one: runs `body` as an async function in the page of window `label`
// and returns the JSON of its result, or the page's error. Gives up after `patience`.
inline Result<nlohmann::json> run_in_page(const std::shared_ptr<platform::gtk::GtkApp>& app,
                                          const std::string& label, std::string body,
                                          std::chrono::steady_clock::duration patience) {
  auto future = detail::call_in_page(app, label, std::move(body));
  if (!future) return std::unexpected(future.error());
  if (future->wait_for(patience) != std::future_status::ready) {
    return fail("page timed out" + detail::state_after_timeout(app, label));
  }
  return future->get();
}

// The body of a page script (for run_in_page) that waits until the page's expression `done` is
// true, checking it at every change of the page, and then returns the expression `result`.
// `helpers` are statements that both may use.
inline std::string once_page_shows(const std::string& helpers, const std::string& done,
                                   const std::string& result) {
  return helpers + "\nconst done = () => " + done + R"JS(;
  if (!done()) {
    await new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (done()) {
          observer.disconnect();
          resolve();
        }
      });
      observer.observe(document.body,
                       { subtree: true, childList: true, characterData: true, attributes: true });
    });
  }
  return )JS" +
         result + ";";
}

// How long the program's page may take to make its first call: a web process launched and the
// page loaded, which on a machine at a load of tens takes tens of seconds. Only a program that
// never starts waits this long.
inline constexpr std::chrono::seconds kPageStartPatience{120};

// Runs the real program on the GTK shell with `backends` (the X11 windowing layer unless they
// name another, so that the wallpaper is shown as in the program itself), `configure` changing
// its configuration first. Once its
// page has made its first call, `drive` runs on a thread of its own with a weak hold on the app,
// and says whether it ended the program. When it did not, or the page never started, the program
// is ended with code 99, so that a failed drive never hangs the test. Returns the exit code.
inline int run_program(const std::function<bool(std::weak_ptr<platform::gtk::GtkApp>)>& drive,
                       const std::function<void(platform::Context&)>& configure = {},
                       std::chrono::steady_clock::duration patience = kPageStartPatience,
                       Backends backends = {}) {
  auto [page_started, started] = make_channel<bool>();
  std::jthread driver;
  const BuildApp build = [&, page_started = page_started](
                             platform::ShellBuilder builder,
                             platform::Context context) -> Result<platform::AppHandle> {
    if (configure) configure(context);
    builder.invoke_handler = [commands = std::move(builder.invoke_handler), page_started](
                                 platform::App& app, platform::Invoke& call) {
      if (call.command() == "snapshot") page_started.send(true);
      return commands(app, call);
    };
    auto app = platform::gtk::GtkApp::build(std::move(builder), std::move(context));
    if (!app) return std::unexpected(app.error());
    driver = std::jthread([&, weak = std::weak_ptr(*app)] {
      bool ended = false;
      auto got = started.receive_until(std::chrono::steady_clock::now() + patience);
      if (std::holds_alternative<bool>(got)) {
        ended = drive(weak);
      } else {
        ADD_FAILURE() << "the page never started";
      }
      if (auto app = weak.lock(); app && !ended) app->exit(99);
    });
    return platform::AppHandle(std::move(*app));
  };
  if (!backends.open_windowing) backends.open_windowing = platform::open_windowing;
  const int code = run_orvelle(build, build_context, std::move(backends));
  driver.join();
  return code;
}

}  // namespace orvelle::testing
