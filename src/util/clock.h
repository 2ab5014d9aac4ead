// The program's one sense of time: the monotonic time, the wall time, and waiting until a
// deadline for something to happen. The threads that wait by the clock (the media watcher, the
// audio thread, the update schedule) and the sources that read it (the demo playlist, the
// media-session positions) take a Clock, so that tests run them on one of their own whose waits
// take no real time.
//
// Threads: the real clock may be used from any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <variant>

#include "util/channel.h"

namespace orvelle {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  // Blocks until `until`, a time of the steady clock, or until what is waited for has happened;
  // true then. A time that has passed only looks.
  using Attempt = std::function<bool(time_point until)>;

  virtual ~Clock() = default;

  virtual time_point now() = 0;
  // The calendar time, for times shared with other programs; it may jump.
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // Waits until `deadline` by this clock, or less when `attempt` reports what it waits for:
  // true then. An empty attempt waits for nothing.
  virtual bool wait_until(time_point deadline, const Attempt& attempt) = 0;

  // The next value; TimedOut at `deadline`; Disconnected once every sender is gone (queued
  // values come first).
  template <class T>
  Received<T> receive_until(Receiver<T>& receiver, time_point deadline) {
    Received<T> received = TimedOut{};
    (void)wait_until(deadline, [&](time_point until) {
      received = receiver.receive_until(until);
      return !std::holds_alternative<TimedOut>(received);
    });
    return received;
  }

  void sleep_for(duration length) { (void)wait_until(now() + length, {}); }
  // False when stop was requested before the time was up.
  bool sleep_for(duration length, const std::stop_token& stop);
};

// The steady and system clocks, waiting in real time.
Clock& real_clock();

}  // namespace orvelle
