// The update schedule: a background check a minute after start (the updater settings' first
// check wait), then a day after each check has ended (however long its dialogs stayed open).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "platform/shell.h"
#include "util/clock.h"
#include "util/result.h"

namespace orvelle::updates {

inline constexpr std::chrono::hours kCheckPause{24};

// Runs one non-interactive check to its end on the calling thread, which must not be a task
// of the runtime.
void run_scheduled_check(platform::AppHandle app);

// The thread body: sleeps `first_wait` by `clock`, checks, sleeps kCheckPause, checks, ...
// until stop is requested or the app is gone. It holds the app weakly, taking a handle for each
// check only.
void update_schedule_thread(std::stop_token stop, std::weak_ptr<platform::App> app,
                            std::chrono::milliseconds first_wait, Clock& clock);

// The schedule's name among the application's worker threads.
inline constexpr std::string_view kScheduleWorker = "the update schedule";

// Main thread. Starts the schedule on `clock`, which must outlive it, on a thread of the
// WorkerThreads in the app's state registry, so it goes with the app: stopping wakes its sleep
// (a transfer in progress has ended already, since the app was exiting). Fails when it already
// runs or cannot be started. Also the set-up hook's step.
Result<> start_update_schedule(platform::App& app, Clock& clock = real_clock());

}  // namespace orvelle::updates
