/*
 * Collects the frames and lines that audio threads under test send, each stamped with the given
 * clock's time. One mutex guards both lists, and a condition variable is notified after every
 * record so that wait_until re-checks its predicate. Readers get copies made under the lock.
 * ScriptedSwitch ties a bool channel to the test clock, whose scripted actions send values or drop
 * the sender as a wait reaches their time.
 */
#include "support/audio_recorder.h"

#include <utility>

namespace orvelle::testing {

AudioIo AudioRecorder::io(Clock& clock) {
  return AudioIo{.emit =
                     [this, &clock](AudioFrame frame) {
                       {
                         std::lock_guard lock(mutex_);
                         frames_.push_back({clock.now(), std::move(frame)});
                       }
                       // Notified after the lock is released, so a woken waiter can take the mutex
                       // at once.
                       changed_.notify_all();
                     },
                 .log =
                     [this, &clock](std::string_view line) {
                       {
                         std::lock_guard lock(mutex_);
                         lines_.push_back({clock.now(), std::string(line)});
                       }
                       changed_.notify_all();
                     },
                 .clock = &clock};
}

std::vector<AudioRecorder::Frame> AudioRecorder::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<AudioRecorder::Line> AudioRecorder::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> AudioRecorder::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& line : lines_)
    texts.push_back(line.text);
  return texts;
}

bool AudioRecorder::wait_until(
    const std::function<bool(const std::vector<Frame>&, const std::vector<Line>&)>& done,
    std::chrono::seconds safety_timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, safety_timeout, [&] { return done(frames_, lines_); });
}

ScriptedSwitch::ScriptedSwitch(ManualClock& clock) : clock_(clock) {
  auto [sender, receiver] = make_channel<bool>();
  sender_.emplace(std::move(sender));
  receiver_.emplace(std::move(receiver));
}

void ScriptedSwitch::set_at(ManualClock::Offset at, bool value) {
  clock_.at(at, [this, value] {
    // The sender is gone once an end_at action has run, so a set_at scripted for a later time
    // sends nothing.
    if (sender_) sender_->send(value);
  });
}

void ScriptedSwitch::end_at(ManualClock::Offset at) {
  clock_.at(at, [this] { sender_.reset(); });
}

}  // namespace orvelle::testing
