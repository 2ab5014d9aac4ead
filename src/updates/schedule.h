// The update schedule: a background check a minute after start, then a day after each check
// has ended (however long its dialogs stayed open).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "platform/shell.h"
#include "updates/update_flow.h"
#include "util/result.h"

namespace orvelle::updates {

struct ScheduleTimes {
  std::chrono::milliseconds first_wait = std::chrono::seconds(60);
  std::chrono::milliseconds pause = std::chrono::hours(24);
};

// Runs one non-interactive check to its end on the calling thread, which must not be a task
// of the runtime.
void run_scheduled_check(platform::AppHandle app, const CheckOptions& options = {});

// The thread body: sleeps, checks, sleeps, ... until stop is requested or the app is gone.
// It holds the app weakly, taking a handle for each check only.
void update_schedule_thread(std::stop_token stop, std::weak_ptr<platform::App> app,
                            ScheduleTimes times, CheckOptions options);

// Owns the schedule thread; kept in the shell's state registry, so it goes with the app:
// stopping wakes the thread's sleep (and ends a transfer in progress) before it is joined.
class UpdateSchedule {
 public:
  UpdateSchedule() = default;
  UpdateSchedule(const UpdateSchedule&) = delete;
  UpdateSchedule& operator=(const UpdateSchedule&) = delete;
  ~UpdateSchedule();

  // Main thread. Starts the thread; fails when it already runs or cannot be started.
  Result<> start(platform::App& app, ScheduleTimes times = {}, CheckOptions options = {});
  // Main thread.
  bool running() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// Step of the set-up hook: starts the schedule kept in the app's state registry.
Result<> start_update_schedule(platform::App& app);

}  // namespace orvelle::updates
