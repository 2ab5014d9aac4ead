/*
 * Supplies the real Clock and the stoppable sleep that every Clock shares. The real clock sleeps
 * in real time only when it has no attempt to run.
 */
#include "util/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvelle {

namespace {

class RealClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
  bool wait_until(time_point deadline, const Attempt& attempt) override {
    if (attempt) return attempt(deadline);
    std::this_thread::sleep_until(deadline);
    return false;
  }
};

}  // namespace

bool Clock::sleep_for(duration length, const std::stop_token& stop) {
  return !wait_until(now() + length, [&stop](time_point until) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    (void)woken.wait_until(lock, stop, until, [] { return false; });
    return stop.stop_requested();
  });
}

Clock& real_clock() {
  // Holds no state: one for the whole process is shared by every thread.
  static RealClock clock;
  return clock;
}

}  // namespace orvelle
