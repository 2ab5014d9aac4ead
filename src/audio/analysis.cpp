#include "audio/analysis.h"

#include <cstdio>
#include <utility>
#include <variant>

namespace orvelle {

Analysis::Analysis(Result<std::unique_ptr<platform::AudioHost>> host, AudioIo io, bool print_levels)
    : io_(std::move(io)), print_levels_(print_levels), next_tick_(io_.clock->now()) {
  if (host && *host) {
    host_ = std::move(*host);
  } else {
    no_host_text_ = host ? kNoOutputDeviceText : host.error().message;
  }
}

AudioClock::time_point Analysis::deadline() const {
  if (capture_) return next_tick_;
  return io_.clock->now() + (switched_on_ ? kRetryPeriod : kIdlePeriod);
}

bool Analysis::pass(Received<bool> received) {
  if (std::holds_alternative<Disconnected>(received)) {
    capture_.reset();
    return false;
  }
  if (auto* value = std::get_if<bool>(&received)) switched_on_ = *value;

  if (capture_ && frame_count_ % kDeviceCheckFrames == 0) check_device();

  if (!switched_on_) {
    if (capture_) {
      capture_.reset();
      io_.emit(AudioFrame{});
    }
    return true;
  }

  if (!capture_) {
    auto started = start();
    if (!started) {
      const std::string& text = started.error().message;
      if (last_error_ != text) io_.log("[audio] capture unavailable: " + text);
      last_error_ = text;
      return true;
    }
    io_.log("[audio] capture started");
    capture_ = std::move(*started);
    last_error_.reset();
  }

  if (io_.clock->now() < next_tick_) return true;
  compute_and_emit();
  return true;
}

Result<LoopbackCapture> Analysis::start() {
  if (!host_) return fail(no_host_text_);
  return start_capture(*host_, ring_, io_.log);
}

void Analysis::check_device() {
  const auto current = host_ ? default_device_name(*host_) : std::nullopt;
  if (current == capture_->device_name) return;
  io_.log("[audio] output device changed, restarting capture");
  capture_.reset();
}

void Analysis::compute_and_emit() {
  AudioFrame frame = analyzer_.next_frame(*ring_);
  if (print_levels_ && frame_count_ % kDeviceCheckFrames == 0) {
    char line[128];
    std::snprintf(line, sizeof line, "[audio] bass %.2f  mid %.2f  treble %.2f  peak %.1f dB",
                  static_cast<double>(frame.bass), static_cast<double>(frame.mid),
                  static_cast<double>(frame.treble), static_cast<double>(analyzer_.peak()));
    io_.log(line);
  }
  io_.emit(std::move(frame));
  next_tick_ = io_.clock->now() + kFramePeriod;
  ++frame_count_;
}

void run_analysis(Receiver<bool> switch_values, const platform::AudioHostFactory& make_host,
                  AudioIo io, bool print_levels) {
  AudioClock& clock = *io.clock;
  Analysis analysis(make_host ? make_host() : Result<std::unique_ptr<platform::AudioHost>>{},
                    std::move(io), print_levels);
  while (analysis.pass(clock.receive_until(switch_values, analysis.deadline()))) {
  }
}

}  // namespace orvelle
