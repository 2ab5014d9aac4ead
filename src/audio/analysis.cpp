#include "audio/analysis.h"

#include <cstdio>
#include <utility>
#include <variant>

namespace orvelle {

Analysis::Analysis(Receiver<bool> switch_values, Result<std::unique_ptr<platform::AudioHost>> host,
                   AudioIo io, bool print_levels, Clock::duration retry_period)
    : switch_values_(std::move(switch_values)),
      io_(std::move(io)),
      print_levels_(print_levels),
      retry_period_(retry_period),
      next_tick_(io_.clock->now()) {
  if (host && *host) {
    host_ = std::move(*host);
  } else {
    no_host_text_ = host ? kNoOutputDeviceText : host.error().message;
  }
}

Clock::time_point Analysis::deadline() const {
  if (capture_) return next_tick_;
  return io_.clock->now() + (switched_on_ ? retry_period_ : kIdlePeriod);
}

bool Analysis::take(Received<bool> received) {
  if (std::holds_alternative<Disconnected>(received)) {
    capture_.reset();
    return false;
  }
  if (auto* value = std::get_if<bool>(&received)) switched_on_ = *value;
  return true;
}

bool Analysis::pass() {
  if (!take(io_.clock->receive_until(switch_values_, deadline()))) return false;

  // Switched off, the capture goes anyway: no need to ask the sound system first.
  if (switched_on_ && capture_ && frame_count_ % kDeviceCheckFrames == 0) {
    const DeviceCheck check = check_capture();
    // The check may have waited on a server that does not answer: a switch value sent
    // meanwhile counts before anything else is done, so that switching off still stops the
    // running capture with its zero frame.
    if (!take(io_.clock->receive_until(switch_values_, io_.clock->now()))) return false;
    // A server that stalls (stopped, or stuck for a moment) is no change of device: the
    // capture goes on once it answers again, and a stall is said once.
    if (check == DeviceCheck::unanswered && switched_on_ && !told_unanswered_) {
      io_.log("[audio] device check: the sound server did not answer, keeping the capture");
    }
    told_unanswered_ = check == DeviceCheck::unanswered;
    if (check == DeviceCheck::outdated && switched_on_) {
      io_.log("[audio] output device changed, restarting capture");
      capture_.reset();
    }
  }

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

Analysis::DeviceCheck Analysis::check_capture() {
  // A stream that ended (the sound server restarted, and may be back under the same output
  // name) records nothing more: replaced like a capture of a device that went.
  if (capture_->stream->ended()) return DeviceCheck::outdated;
  const auto same = records_default_device(*host_, *capture_);  // a capture comes from the host
  if (!same) return DeviceCheck::unanswered;
  return *same ? DeviceCheck::current : DeviceCheck::outdated;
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
                  AudioIo io, bool print_levels, Clock::duration retry_period) {
  Analysis analysis(std::move(switch_values),
                    make_host ? make_host() : Result<std::unique_ptr<platform::AudioHost>>{},
                    std::move(io), print_levels, retry_period);
  while (analysis.pass()) {
  }
}

}  // namespace orvelle
