#include "support/audio_recorder.h"

#include <utility>
#include <variant>

namespace orvelle::testing {

AudioIo AudioRecorder::io(AudioClock& clock) {
  return AudioIo{.emit =
                     [this, &clock](AudioFrame frame) {
                       {
                         std::lock_guard lock(mutex_);
                         frames_.push_back({clock.now(), std::move(frame)});
                       }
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

ScriptedClock::ScriptedClock() : start_(time_point(std::chrono::hours(1))), now_(start_) {
  auto [sender, receiver] = make_channel<bool>();
  sender_.emplace(std::move(sender));
  receiver_.emplace(std::move(receiver));
}

void ScriptedClock::at(Offset at, std::function<void()> action) {
  script_.emplace(start_ + at, std::move(action));
}

void ScriptedClock::switch_at(Offset at, bool value) {
  this->at(at, [this, value] {
    if (sender_) sender_->send(value);
  });
}

void ScriptedClock::end_at(Offset at) {
  this->at(at, [this] { sender_.reset(); });
}

AudioClock::time_point ScriptedClock::now() {
  return now_;
}

Received<bool> ScriptedClock::receive_until(Receiver<bool>& switch_values, time_point deadline) {
  for (;;) {
    // Whatever is already queued (or the closed channel) comes first, without waiting.
    // (The steady clock's epoch has long passed: the receive only looks.)
    auto received = switch_values.receive_until(time_point{});
    if (!std::holds_alternative<TimedOut>(received)) return received;
    // A script that ran out ends the thread rather than letting it wait for ever.
    if (script_.empty()) {
      sender_.reset();
      continue;
    }
    auto next = script_.begin();
    if (next->first > deadline) {
      now_ = std::max(now_, deadline);
      ++timeouts_;
      return TimedOut{};
    }
    now_ = std::max(now_, next->first);
    auto action = std::move(next->second);
    script_.erase(next);
    action();
  }
}

}  // namespace orvelle::testing
