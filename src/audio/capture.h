// A running loopback capture of the default output device into the sample ring.
//
// Threads: start_capture and dropping a capture run on the audio thread; the capture's data and
// error callbacks run on its stream's capture thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/audio_io.h"
#include "audio/sample_ring.h"
#include "platform/audio_host.h"
#include "util/result.h"

namespace orvelle {

inline constexpr char kNoOutputDeviceText[] = "no output device";

struct LoopbackCapture {
  // Dropping it stops the capture and waits for its capture thread.
  std::unique_ptr<platform::AudioStream> stream;
  // The device's friendly name at the start; none when it could not be read.
  std::optional<std::string> device_name;
  // The device's id at the start, which tells apart outputs of the same name; none when it
  // could not be read.
  std::optional<std::string> device_id;
};

// Whether the current default output device is the one `capture` records: the same id and the
// same friendly name as at its start (none for either when it cannot be read, and for both
// when there is no default device). Fails (kNoAnswerText) when the sound system did not answer:
// that tells nothing of the device.
Result<bool> records_default_device(platform::AudioHost& host, const LoopbackCapture& capture);

// Starts capturing the default output device into `ring`, whose rate becomes the device's. A
// failure of the running stream is written to `log` as "[audio] stream error: {text}". Never
// call it while another capture of the same ring exists.
Result<LoopbackCapture> start_capture(platform::AudioHost& host, std::shared_ptr<SampleRing> ring,
                                      AudioLog log);

}  // namespace orvelle
