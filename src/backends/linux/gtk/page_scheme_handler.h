// Serves the application's own origin, orvelle://localhost, from the page files carried in
// the program, to every web view of a web context.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "platform/context.h"

namespace orvelle::platform::gtk {

// Registers the scheme (secure, CORS-enabled) on `web_context`, which keeps `assets` alive
// for as long as it may ask for them. Must run before the context's first web view loads.
void register_page_scheme(WebKitWebContext* web_context, std::shared_ptr<const PageAssets> assets);

}  // namespace orvelle::platform::gtk
