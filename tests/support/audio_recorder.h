// Test helpers for the audio threads: a recorder of the frames and diagnostic lines they send
// (with the clock's time of each), and a scripted clock that stands still while the thread
// works and jumps to the next deadline or scripted event when it waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_io.h"

namespace orvelle::testing {

class AudioRecorder {
 public:
  struct Frame {
    AudioClock::time_point at;
    AudioFrame frame;
  };
  struct Line {
    AudioClock::time_point at;
    std::string text;
  };

  // Frames and lines go to this recorder, stamped with `clock`'s time. The recorder must
  // outlive every thread given the result.
  AudioIo io(AudioClock& clock = steady_audio_clock());

  std::vector<Frame> frames() const;
  std::vector<Line> lines() const;
  std::vector<std::string> texts() const;

  // Waits until `done` holds for what was recorded; false after the safety timeout.
  bool wait_until(
      const std::function<bool(const std::vector<Frame>&, const std::vector<Line>&)>& done,
      std::chrono::seconds safety_timeout = std::chrono::seconds(30));

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::vector<Line> lines_;
};

class ScriptedClock final : public AudioClock {
 public:
  using Offset = std::chrono::milliseconds;

  // The clock starts at start(); the script's times are offsets from it. It holds the switch
  // channel's sending end.
  ScriptedClock();

  // The switch channel's receiving end, for the thread under test (once).
  Receiver<bool> take_switch_receiver() { return std::move(*receiver_); }

  time_point start() const { return start_; }
  Offset since_start(time_point at) const {
    return std::chrono::duration_cast<Offset>(at - start_);
  }

  // Runs `action` when the clock reaches `at` while the thread waits.
  void at(Offset at, std::function<void()> action);
  // Sends `value` on the switch at `at`.
  void switch_at(Offset at, bool value);
  // Drops the switch sender at `at`, which ends the thread.
  void end_at(Offset at);

  // How many waits ended because their deadline passed: the thread's timed wake-ups.
  int timeouts() const { return timeouts_; }

  time_point now() override;
  Received<bool> receive_until(Receiver<bool>& switch_values, time_point deadline) override;

 private:
  const time_point start_;
  time_point now_;
  std::optional<Sender<bool>> sender_;
  std::optional<Receiver<bool>> receiver_;
  std::multimap<time_point, std::function<void()>> script_;
  int timeouts_ = 0;
};

}  // namespace orvelle::testing
