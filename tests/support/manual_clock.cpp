/*
 * Implements the test clock: one mutex guards the time, the script of actions keyed by absolute
 * time, the wait observer and the stand-still flag. A wait takes the time to the next scripted
 * action and runs it on the waiting thread, outside the lock.
 */
#include "support/manual_clock.h"

#include <algorithm>
#include <utility>

namespace orvelle::testing {

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start)
    : wall_start_(wall_start) {}

void ManualClock::advance(duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

void ManualClock::at(Offset at, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  // Equal times keep the order they were scripted in, since the multimap inserts after equal keys.
  script_.emplace(start_ + at, std::move(action));
}

void ManualClock::on_wait(WaitObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::make_shared<WaitObserver>(std::move(observer));
}

void ManualClock::stand_still() {
  std::lock_guard lock(mutex_);
  standing_still_ = true;
}

int ManualClock::timeouts() const {
  std::lock_guard lock(mutex_);
  return timeouts_;
}

Clock::time_point ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() {
  std::lock_guard lock(mutex_);
  return wall_start_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

bool ManualClock::wait_until(time_point deadline, const Attempt& attempt) {
  std::shared_ptr<WaitObserver> observer;
  duration until_deadline;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
    until_deadline = deadline - now_;
  }
  if (observer) (*observer)(until_deadline, static_cast<bool>(attempt));
  for (;;) {
    // Whatever has happened already comes first, without waiting: the steady clock's epoch has
    // long passed, so the attempt only looks.
    if (attempt && attempt(time_point{})) return true;
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      if (standing_still_) break;
      const auto next = script_.begin();
      if (next == script_.end() || next->first > deadline) {
        // Example: with a deadline at start+100 ms and actions at +50 and +200, the +50 action
        // runs, then +200 lies past the deadline, so the time goes to +100 and one timeout counts;
        // max keeps a clock already past the deadline from moving back.
        now_ = std::max(now_, deadline);
        ++timeouts_;
        return false;
      }
      now_ = std::max(now_, next->first);
      action = std::move(next->second);
      script_.erase(next);
    }
    // Run unlocked, since an action may script or advance the clock, which take the same mutex.
    action();
  }
  return attempt && attempt(time_point::max());
}

}  // namespace orvelle::testing
