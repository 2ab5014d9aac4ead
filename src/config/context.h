// The application configuration the shell is built from.
#pragma once

#include "platform/context.h"

namespace orvelle {

inline constexpr char kProductName[] = "Orvelle";
inline constexpr char kIdentifier[] = "com.getorvelle.app";
inline constexpr char kMainWindow[] = "main";

// The fixed configuration of this build. Does no I/O.
platform::Context build_context();

}  // namespace orvelle
