/*
 * Answers each request WebKit makes on the page scheme. The handler checks the request's origin,
 * looks its path up in the shared PageAssets through serve_page_asset, and streams the body back
 * with its content type, or finishes the request with an error. register_page_scheme installs the
 * handler with its own shared_ptr to the assets, which destroy_user_data releases when the web
 * context drops the handler.
 */
#include "backends/linux/gtk/page_scheme_handler.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <string>
#include <utility>

#include "backends/linux/gtk/c_handles.h"
#include "backends/linux/gtk/page_bridge.h"
#include "platform/page_scheme.h"

namespace orvelle::platform::gtk {

namespace {

using SharedAssets = std::shared_ptr<const PageAssets>;

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  // Both kinds of failure, a foreign origin and a failed lookup, reach the page as
  // G_IO_ERROR_NOT_FOUND with the message text. The owner frees the error after the call.
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void answer_request(WebKitURISchemeRequest* request, gpointer data) {
  // data is the heap SharedAssets that register_page_scheme handed over; the double dereference
  // reaches the PageAssets it shares.
  const PageAssets& assets = **static_cast<SharedAssets*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The same scheme under another host would be another origin: nothing is served there.
  if (uri == nullptr || !is_app_origin(uri)) {
    finish_with_error(request, std::string("only ") + kAppOrigin + " is served");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as the root "/".
  auto response = serve_page_asset(assets, path != nullptr ? path : "/");
  if (!response) {
    finish_with_error(request, response.error().message);
    return;
  }
  // The body moves into the stream's bytes, which free it once the web view has read them.
  auto body = std::make_unique<std::string>(std::move(response->body));
  const std::size_t size = body->size();
  const char* bytes = body->data();
  GBytesRef data_bytes(
      g_bytes_new_with_free_func(bytes, size, destroy_user_data<std::string>, body.release()));
  GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(data_bytes.get()));
  GObjectRef<WebKitURISchemeResponse> answer(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(answer.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(answer.get(), response->content_type.c_str());
  // As a header too, so the page's own requests (fetch) see the type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", response->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes it
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

}  // namespace

void register_page_scheme(WebKitWebContext* web_context, std::shared_ptr<const PageAssets> assets) {
  // The scheme registered here is kPageScheme, the same one is_app_origin accepts.
  webkit_web_context_register_uri_scheme(web_context, kPageScheme, answer_request,
                                         give_user_data(SharedAssets(std::move(assets))),
                                         destroy_user_data<SharedAssets>);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Both security calls use the same scheme name, so the pages it serves count as secure and may
  // make cross-origin requests on it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace orvelle::platform::gtk
