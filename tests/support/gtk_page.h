// For tests of the GTK shell: runs a script in a window's page and waits for its result.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/c_handles.h"
#include "platform/linux/gtk/gtk_app.h"
#include "util/result.h"

namespace orvelle::testing {

// Any thread but the main one: runs `body` as an async function in the page of window `label`
// and returns the JSON of its result, or the page's error. Gives up after `patience`.
inline Result<nlohmann::json> run_in_page(const std::shared_ptr<platform::gtk::GtkApp>& app,
                                          const std::string& label, std::string body,
                                          std::chrono::steady_clock::duration patience) {
  using Answer = std::shared_ptr<std::promise<Result<nlohmann::json>>>;
  auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto future = answer->get_future();
  auto posted =
      app->run_on_main([weak = std::weak_ptr(app), label, body = std::move(body), answer] {
        auto app = weak.lock();
        auto window = app ? app->web_window(label) : nullptr;
        if (!window || !window->web_view()) {
          answer->set_value(fail("no web view for " + label));
          return;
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
  if (future.wait_for(patience) != std::future_status::ready) return fail("page timed out");
  return future.get();
}

}  // namespace orvelle::testing
