// The audio capture library: the default output device, its friendly name and mix format, and a
// loopback stream that hands what the device plays to a data callback on a capture thread of
// its own.
//
// Threads: a host, its devices and its streams are used from one thread at a time (the audio
// thread); a device must not outlive its host. The data and error callbacks run on the stream's
// capture thread. Dropping a stream stops the capture and waits until its capture thread has
// ended; after that no callback runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvelle::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// The library's own name of a format: "I16", "F32", ...
std::string_view sample_format_name(SampleFormat format);

struct StreamFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

// The texts of the library's failures that callers may meet.
inline constexpr char kDeviceGoneText[] =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr char kStreamTypeUnsupportedText[] =
    "The requested stream type is not supported by the device.";
inline constexpr char kStreamConfigUnsupportedText[] =
    "The requested stream configuration is not supported by the device.";
inline constexpr char kStreamEndedText[] =
    "the device associated with the stream is no longer available";
// A request the system below did not answer in time (a sound server that is stopped or stuck):
// nothing is known then, least of all that the device changed.
inline constexpr char kNoAnswerText[] = "the sound server did not answer";
// Any other failure of the system below: this text followed by the system's description.
inline constexpr char kBackendErrorPrefix[] = "A backend-specific error has occurred: ";

// Interleaved 32-bit float samples of one captured packet (frames x channels values).
using DataCallback = std::function<void(std::span<const float> samples)>;
// The running stream failed with this text; no data follows.
using ErrorCallback = std::function<void(const std::string& text)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Starts the capture. Fails only when the capture thread has already ended.
  Result<> play();
  // Whether the stream has failed (its error callback has run): it delivers nothing more.
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 protected:
  AudioStream(DataCallback on_data, ErrorCallback on_error);

  // Capture thread: hands a packet to the data callback, unless the stream has failed.
  void deliver(std::span<const float> samples);
  // Capture thread: the first failure goes to the error callback and ends the stream's
  // delivery; later ones are dropped.
  void end_with_error(std::string text);

 private:
  // Asks the capture thread to start the capture.
  virtual Result<> start_capture_thread() = 0;

  DataCallback on_data_;
  ErrorCallback on_error_;
  std::atomic<bool> ended_{false};
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // What tells the device apart from every other one: two outputs may share a friendly name,
  // never an id. A device that comes back (a sound server that restarted) keeps its id.
  virtual Result<std::string> id() = 0;
  // Fails with kNoAnswerText when the system did not answer in time.
  virtual Result<std::string> name() = 0;
  // The device's shared mix format.
  virtual Result<StreamFormat> default_output_format() = 0;
  // A stream, not yet playing, that captures what the device plays as 32-bit float with the
  // given channels and rate, with the system's default buffer size.
  virtual Result<std::unique_ptr<AudioStream>> build_loopback_stream(std::uint16_t channels,
                                                                     std::uint32_t sample_rate,
                                                                     DataCallback on_data,
                                                                     ErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The device that plays by default now; none when there is none or no system to ask. Fails
  // with kNoAnswerText when the system did not answer in time.
  virtual Result<std::unique_ptr<AudioDevice>> default_output_device() = 0;
};

using AudioHostFactory = std::function<Result<std::unique_ptr<AudioHost>>()>;

// The audio host this program was built with.
Result<std::unique_ptr<AudioHost>> make_audio_host();

}  // namespace orvelle::platform
