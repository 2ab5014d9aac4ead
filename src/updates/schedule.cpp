/*
 * Runs the periodic update check on a worker thread: start_update_schedule hands the app's
 * WorkerThreads a thread body and a stop callback that share one stop_source, and the body
 * alternates clock sleeps with blocking non-interactive checks.
 */
#include "updates/schedule.h"

#include <string>
#include <utility>

#include "core/worker_threads.h"
#include "platform/runtime.h"
#include "updates/update_flow.h"
#include "util/thread_name.h"

namespace orvelle::updates {

void run_scheduled_check(platform::AppHandle app) {
  platform::Runtime& runtime = app->runtime();
  // block_on keeps this thread in the check until it has ended, so the 24-hour pause is counted
  // from its end.
  runtime.block_on([&] { check_for_updates(std::move(app), false); });
}

void update_schedule_thread(std::stop_token stop, std::weak_ptr<platform::App> app,
                            std::chrono::milliseconds first_wait, Clock& clock) {
  if (!clock.sleep_for(first_wait, stop)) return;
  for (;;) {
    // The app is locked anew each round and released after the check, so a destroyed app ends the
    // loop instead of being kept alive.
    auto handle = app.lock();
    if (!handle) return;
    run_scheduled_check(std::move(handle));
    if (!clock.sleep_for(kCheckPause, stop)) return;
  }
}

Result<> start_update_schedule(platform::App& app, Clock& clock) {
  auto workers = app.state<WorkerThreads>();
  if (!workers) return std::unexpected(workers.error());
  std::stop_source stop;
  return (*workers)->start(
      std::string(kScheduleWorker),
      [token = stop.get_token(), app = std::weak_ptr<platform::App>(app.handle()),
       first_wait = app.context().updater.first_check_wait, &clock]() mutable {
        name_this_thread("updates");
        update_schedule_thread(token, std::move(app), first_wait, clock);
      },
      // Wakes the sleep; a check in progress ends as the app exits.
      [stop]() mutable { stop.request_stop(); });
}

}  // namespace orvelle::updates
