// Run events, and building the wallpaper window "main" again after it was destroyed from
// outside (the desktop shell that hosted it went away).
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/shell.h"

namespace orvelle {

inline constexpr std::uint32_t kLastRecreateAttempt = 20;

// Main thread, for every run event: keeps the process alive when its last window goes (an exit
// request without a code is prevented), starts re-creating "main" when it is destroyed, and
// places the wallpaper again when the screen or its monitors change.
void handle_run_event(platform::App& app, platform::RunEvent& event);

// Main thread: one attempt (1-based) at building "main" again from its window record, unless
// the AppState tells that Quit was chosen. A failed attempt below the last starts a retry thread
// for the next one.
void recreate_main_window(platform::App& app, std::uint32_t attempt);

// Body of the short-lived retry thread: waits `interval` (the AppState's retry interval, read by
// the attempt that failed), then posts attempt + 1 to the main thread, handing it the
// application handle. A failed post ends the retries.
void recreate_retry_thread(platform::AppHandle app, std::uint32_t attempt,
                           std::chrono::milliseconds interval);

}  // namespace orvelle
