/*
 * Shared rules of the audio capture streams: a printable name for each sample format, and a base
 * stream whose single ended flag gates everything. Once end_with_error sets that flag, deliver
 * drops packets and play refuses to start the capture thread.
 */
#include "platform/audio_host.h"

#include <utility>

namespace orvelle::platform {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

AudioStream::AudioStream(DataCallback on_data, ErrorCallback on_error)
    : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

Result<> AudioStream::play() {
  if (ended()) return orvelle::fail(kStreamEndedText);
  return start_capture_thread();
}

void AudioStream::deliver(std::span<const float> samples) {
  if (!ended() && on_data_) on_data_(samples);
}

void AudioStream::end_with_error(std::string text) {
  // exchange returns the previous value, so only the first failure sees false and reaches the
  // error callback; later ones return here.
  if (ended_.exchange(true, std::memory_order_acq_rel)) return;
  if (on_error_) on_error_(text);
}

}  // namespace orvelle::platform
