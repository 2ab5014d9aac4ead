#include "updates/schedule.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "platform/runtime.h"
#include "shell/worker_threads.h"
#include "updates/update_flow.h"
#include "util/thread_name.h"

namespace orvelle::updates {

namespace {

// False when stop was requested before the time was up.
bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return !woken.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void run_scheduled_check(platform::AppHandle app) {
  platform::Runtime& runtime = app->runtime();
  runtime.block_on([&] { check_for_updates(std::move(app), false); });
}

void update_schedule_thread(std::stop_token stop, std::weak_ptr<platform::App> app,
                            ScheduleTimes times) {
  if (!sleep_for(stop, times.first_wait)) return;
  for (;;) {
    auto handle = app.lock();
    if (!handle) return;
    run_scheduled_check(std::move(handle));
    if (!sleep_for(stop, times.pause)) return;
  }
}

Result<> start_update_schedule(platform::App& app, ScheduleTimes times) {
  auto workers = app.state<WorkerThreads>();
  if (!workers) return std::unexpected(workers.error());
  std::stop_source stop;
  return (*workers)->start(
      std::string(kScheduleWorker),
      [token = stop.get_token(), app = std::weak_ptr<platform::App>(app.handle()),
       times]() mutable {
        name_this_thread("updates");
        update_schedule_thread(token, std::move(app), times);
      },
      // Wakes the sleep; a check in progress ends as the app exits.
      [stop]() mutable { stop.request_stop(); });
}

}  // namespace orvelle::updates
