#include "updates/schedule.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/runtime.h"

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

void run_scheduled_check(platform::AppHandle app, const CheckOptions& options) {
  platform::Runtime& runtime = app->runtime();
  runtime.block_on([&] { check_for_updates(std::move(app), false, options); });
}

void update_schedule_thread(std::stop_token stop, std::weak_ptr<platform::App> app,
                            ScheduleTimes times, CheckOptions options) {
  if (!sleep_for(stop, times.first_wait)) return;
  for (;;) {
    auto handle = app.lock();
    if (!handle) return;
    run_scheduled_check(std::move(handle), options);
    if (!sleep_for(stop, times.pause)) return;
  }
}

UpdateSchedule::~UpdateSchedule() {
  // The app can end on this thread when the check held its last handle: the thread is then
  // on its way out (stop is requested and the app is gone) and cannot join itself.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    thread_.request_stop();
    thread_.detach();
  }
}

Result<> UpdateSchedule::start(platform::App& app, ScheduleTimes times, CheckOptions options) {
  if (thread_.joinable()) return fail("the update schedule is already running");
  try {
    thread_ = std::jthread(update_schedule_thread, std::weak_ptr<platform::App>(app.handle()),
                           times, std::move(options));
  } catch (const std::system_error& error) {
    return fail(std::string("couldn't start the update schedule: ") + error.what());
  }
  return {};
}

Result<> start_update_schedule(platform::App& app) {
  auto schedule = app.state<UpdateSchedule>();
  if (!schedule) return std::unexpected(schedule.error());
  return (*schedule)->start(app);
}

}  // namespace orvelle::updates
