// The tests' clock. Time stands still while the code under test works; a wait moves it on at
// once: to its deadline, or to the next scripted action before that (which then runs on the
// waiting thread, and the wait goes on), and ends without moving it when what it waits for has
// happened already. Tests also move it by hand. Its wall time moves with it.
//
// Threads: any thread may read it, script it and move it while one thread waits by it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "util/clock.h"

namespace orvelle::testing {

class ManualClock final : public Clock {
 public:
  using Offset = std::chrono::milliseconds;
  // Told of each wait before it looks: how long until its deadline, and whether it waits for
  // something (else it is a sleep).
  using WaitObserver = std::function<void(duration until_deadline, bool for_something)>;

  // 2024-05-01 01:20 UTC, unless the test gives another wall time to start at.
  explicit ManualClock(std::chrono::system_clock::time_point wall_start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1714526400)));

  // The time it started at; scripted times are offsets from it.
  time_point start() const { return start_; }
  Offset since_start(time_point at) const {
    return std::chrono::duration_cast<Offset>(at - start_);
  }

  // Moves the time by hand (also back, as a clock that misbehaves would).
  void advance(duration by);
  // Runs `action` when a wait takes the time to `at`.
  void at(Offset at, std::function<void()> action);
  void on_wait(WaitObserver observer);
  // From now on the time stands still in waits too: a wait ends only when what it waits for
  // happens, in real time; a sleep ends at once.
  void stand_still();

  // How many waits ended because their deadline came: the timed wake-ups.
  int timeouts() const;

  time_point now() override;
  std::chrono::system_clock::time_point wall_now() override;
  bool wait_until(time_point deadline, const Attempt& attempt) override;

 private:
  const time_point start_ = time_point(std::chrono::hours(1));
  const std::chrono::system_clock::time_point wall_start_;
  mutable std::mutex mutex_;
  time_point now_ = start_;
  std::multimap<time_point, std::function<void()>> script_;
  std::shared_ptr<WaitObserver> observer_;  // one object, whose state each wait carries on
  bool standing_still_ = false;
  int timeouts_ = 0;
};

}  // namespace orvelle::testing
