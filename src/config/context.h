// The application configuration the shell is built from.
#pragma once

#include "platform/context.h"

namespace orvelle {

inline constexpr char kProductName[] = "Orvelle";
inline constexpr char kIdentifier[] = "com.getorvelle.app";
inline constexpr char kMainWindow[] = "main";

// The page's own background (that of html and body in ui/style.css): the wallpaper window shows
// it from the start, so no other colour flashes before the page paints.
platform::RgbColor page_background_color();

// The fixed configuration of this build, in demo mode when ORVELLE_DEMO is set (whatever its
// value). Does no I/O.
platform::Context build_context();

}  // namespace orvelle
