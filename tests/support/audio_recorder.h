// Test helpers for the audio threads: a recorder of the frames and diagnostic lines they send
// (with the clock's time of each), and a switch channel worked by the test clock's script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_io.h"
#include "support/manual_clock.h"

namespace orvelle::testing {

class AudioRecorder {
 public:
  struct Frame {
    Clock::time_point at;
    AudioFrame frame;
  };
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  // Frames and lines go to this recorder, stamped with `clock`'s time. The recorder must
  // outlive every thread given the result.
  AudioIo io(Clock& clock = real_clock());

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

// The switch channel of an audio thread under test, worked by a test clock's script.
class ScriptedSwitch {
 public:
  explicit ScriptedSwitch(ManualClock& clock);

  // The receiving end, for the thread under test (once).
  Receiver<bool> take_receiver() { return std::move(*receiver_); }

  // Sends `value` when the clock reaches `at`.
  void set_at(ManualClock::Offset at, bool value);
  // Drops the sender at `at`, which ends the thread.
  void end_at(ManualClock::Offset at);

 private:
  ManualClock& clock_;
  std::optional<Sender<bool>> sender_;
  std::optional<Receiver<bool>> receiver_;
};

}  // namespace orvelle::testing
