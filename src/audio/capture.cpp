/*
 * Starts a loopback capture of the default output device, whose stream mixes each packet to mono
 * into the shared SampleRing. It also checks later whether the default device is still the
 * captured one. start_capture records the device's id and friendly name, and
 * records_default_device compares the current default's against them. A sound system that does not
 * answer makes either call fail, rather than counting as an unreadable value.
 */
#include "audio/capture.h"

#include <algorithm>
#include <utility>

namespace orvelle {

namespace {

// A failed read becomes none, so an id or name unreadable now equals one that was unreadable at
// the start.
std::optional<std::string> value_or_none(Result<std::string> read) {
  if (!read) return std::nullopt;
  return std::move(*read);
}

bool unanswered(const Result<std::string>& read) {
  return !read && read.error().message == platform::kNoAnswerText;
}

}  // namespace

Result<bool> records_default_device(platform::AudioHost& host, const LoopbackCapture& capture) {
  auto device = host.default_output_device();
  if (!device) return std::unexpected(device.error());
  // With no default device, the answer is true only for a capture whose id and name were both
  // unreadable.
  if (!*device) return !capture.device_id && !capture.device_name;
  auto name = (*device)->name();
  if (unanswered(name)) return std::unexpected(name.error());
  return value_or_none((*device)->id()) == capture.device_id &&
         value_or_none(std::move(name)) == capture.device_name;
}

Result<LoopbackCapture> start_capture(platform::AudioHost& host, std::shared_ptr<SampleRing> ring,
                                      AudioLog log) {
  auto found = host.default_output_device();
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(kNoOutputDeviceText);
  auto& device = *found;
  auto name = device->name();
  // A name missed for want of an answer would count as a change at the next check.
  if (unanswered(name)) return std::unexpected(name.error());
  auto device_name = value_or_none(std::move(name));
  auto device_id = value_or_none(device->id());

  auto format = device->default_output_format();
  if (!format) return std::unexpected(format.error());
  if (format->sample_format != platform::SampleFormat::F32) {
    return fail("unsupported sample format " +
                std::string(platform::sample_format_name(format->sample_format)));
  }
  // Stored before the stream is built: a later failure leaves the new rate in place.
  ring->sample_rate.store(format->sample_rate, std::memory_order_relaxed);
  // The mixer gets at least one channel, since push_packet ignores every packet for zero channels.
  const std::uint16_t channels = std::max<std::uint16_t>(format->channels, 1);

  auto stream = device->build_loopback_stream(
      format->channels, format->sample_rate,
      [ring = std::move(ring), channels](std::span<const float> samples) {
        push_packet(*ring, samples, channels);
      },
      [log = std::move(log)](const std::string& text) { log("[audio] stream error: " + text); });
  if (!stream) return std::unexpected(stream.error());
  // The stream must be playing before the capture is handed out; if play fails, the stream is
  // dropped here.
  if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
  return LoopbackCapture{.stream = std::move(*stream),
                         .device_name = std::move(device_name),
                         .device_id = std::move(device_id)};
}

}  // namespace orvelle
