// The page files of ui/, brotli-compressed when the program is built.
#pragma once

#include "platform/context.h"

namespace orvelle {

// Keyed by the file's path with a leading slash ("/index.html").
platform::PageAssets embedded_page_assets();

}  // namespace orvelle
