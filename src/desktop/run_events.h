// Run events, and building the wallpaper window "main" again after it was destroyed from
// outside (the desktop shell that hosted it went away).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/shell.h"

namespace orvelle {

// Set by Quit just before it asks the shell to exit; never cleared. A re-creation attempt that
// finds it set does nothing. Written and read on the main thread only.
extern std::atomic<bool> quitting;

inline constexpr std::chrono::milliseconds kRecreateRetryInterval{500};
inline constexpr std::uint32_t kLastRecreateAttempt = 20;

// Main thread, for every run event: keeps the process alive when its last window goes (an exit
// request without a code is prevented), starts re-creating "main" when it is destroyed, and
// places the wallpaper again when the screen or its monitors change.
void handle_run_event(platform::App& app, platform::RunEvent& event);

// Main thread: one attempt (1-based) at building "main" again from its window record. A failed
// attempt below the last starts a retry thread for the next one.
void recreate_main_window(platform::App& app, std::uint32_t attempt);

// Body of the short-lived retry thread: waits the retry interval, then posts attempt + 1 to
// the main thread, handing it the application handle. A failed post ends the retries.
void recreate_retry_thread(platform::AppHandle app, std::uint32_t attempt);

// Tests shorten the wait between attempts; the program keeps kRecreateRetryInterval.
void set_recreate_retry_interval(std::chrono::milliseconds interval);

}  // namespace orvelle
