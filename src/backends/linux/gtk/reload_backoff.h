// How long a page whose web process died waits before it is loaded again. A process that dies
// once (the kernel's out-of-memory killer, a crash) is replaced at once; one that dies again soon
// after each new start waits twice as long each time, up to a bound, so that a page that can
// never run costs a start now and then instead of a loop of starts.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace orvelle::platform::gtk {

class ReloadBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // A death that comes this long after the last reload starts the count again.
  static constexpr std::chrono::seconds kSettled{60};
  static constexpr std::chrono::seconds kFirstWait{1};
  static constexpr std::chrono::seconds kLongestWait{60};

  // The wait before the next load, for a web process that died at `now`; the load counts as made
  // at `now` plus that wait.
  Clock::duration next_wait(Clock::time_point now) {
    if (!last_load_ || now - *last_load_ >= kSettled) {
      wait_ = Clock::duration::zero();
    } else {
      wait_ = std::clamp<Clock::duration>(wait_ * 2, kFirstWait, kLongestWait);
    }
    last_load_ = now + wait_;
    return wait_;
  }

 private:
  std::optional<Clock::time_point> last_load_;
  Clock::duration wait_{};
};

}  // namespace orvelle::platform::gtk
