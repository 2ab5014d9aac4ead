/*
 * Derives an AudioFrame's bass, mid and treble means from its 32 band levels, writes the frame as
 * compact JSON and emits that text to the page as the "audio" event. emit_audio serialises the
 * frame anew on every call.
 */
#include "audio/audio_frame.h"

#include <charconv>
#include <cmath>
#include <cstddef>

#include "platform/shell.h"

namespace orvelle {

namespace {

float mean(const std::array<float, kBandCount>& bands, std::size_t first, std::size_t end) {
  float sum = 0;
  for (std::size_t band = first; band < end; ++band)
    sum += bands[band];
  // Every caller passes a non-empty range: bands 0-6 (7 bands), 7-19 (13) and 20-31 (12).
  return sum / static_cast<float>(end - first);
}

void append_number(std::string& out, float value) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  // Without a format, to_chars writes the shortest text that reads back as the same float: 1.0f as
  // "1", which gets ".0" below, and 0.25f as "0.25".
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  const std::string_view written(text, static_cast<std::size_t>(end - text));
  out += written;
  // A whole number keeps a fraction, as the page's other numbers do: 0.0, 1.0.
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

AudioFrame frame_from_bands(const std::array<float, kBandCount>& bands) {
  return AudioFrame{.bands = bands,
                    .bass = mean(bands, 0, 7),
                    .mid = mean(bands, 7, 20),
                    .treble = mean(bands, 20, kBandCount)};
}

std::string audio_frame_json(const AudioFrame& frame) {
  std::string out;
  out.reserve(512);
  out += "{\"bands\":[";
  for (std::size_t band = 0; band < kBandCount; ++band) {
    if (band > 0) out += ',';
    append_number(out, frame.bands[band]);
  }
  out += "],\"bass\":";
  append_number(out, frame.bass);
  out += ",\"mid\":";
  append_number(out, frame.mid);
  out += ",\"treble\":";
  append_number(out, frame.treble);
  out += '}';
  return out;
}

Result<> emit_audio(platform::App& app, const AudioFrame& frame) {
  return app.emit("audio", audio_frame_json(frame));
}

}  // namespace orvelle
