// The simulated sound system: a default output device that a test sets, renames and removes,
// and loopback streams with capture threads of their own that deliver the packets the test
// plays (one at a time, or a tone in 10 ms packets at the pace of the real clock) and fail
// when asked to. Every host made over one system sees the same devices. It takes any stream
// shape, also 0 channels or 0 Hz, so that what the program does with such a format shows.
//
// Threads: the test's calls may come from any thread; hosts follow the port's rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace orvelle::platform::sim {

struct SimOutputDevice {
  std::string name;                       // its friendly name
  std::optional<std::string> name_error;  // name() fails with this text instead
  Result<StreamFormat> format = StreamFormat{.channels = 2, .sample_rate = 48000};
  std::optional<std::string> build_error;  // building a stream fails with this text
  // A stream's capture thread fails with this text as soon as it is built, before play.
  std::optional<std::string> fails_at_start;
};

class SimAudioSystem {
 public:
  SimAudioSystem();
  ~SimAudioSystem();
  SimAudioSystem(const SimAudioSystem&) = delete;
  SimAudioSystem& operator=(const SimAudioSystem&) = delete;

  // Makes hosts over this system.
  AudioHostFactory host_factory() const;

  // A new device, with an id of its own, becomes the default; none: there is no output device.
  // Streams of the former default keep capturing it.
  void set_default_device(std::optional<SimOutputDevice> device);
  // The default device's friendly name changes (no effect without a default device).
  void rename_default_device(std::string name);
  // The default device disappears: its streams fail with the device-gone text, reading its
  // name or format fails with it, and there is no default device until the next one is set.
  void remove_default_device();

  // Plays one packet of interleaved samples on the default device. Returns once every playing
  // stream of it has handed the packet to its data callback: the number of such streams.
  std::size_t play_packet(std::vector<float> samples);
  // Plays a sine of `hz` at `amplitude` on every channel of the default device from now on,
  // in 10 ms packets at the pace of the real clock, until stop_tone.
  void play_tone(float hz, float amplitude);
  void stop_tone();
  // Every stream of the default device fails with `text`; returns once each has reported it.
  void fail_streams(std::string text);

  // Streams built and not yet dropped.
  std::size_t open_streams() const;
  // How often a host was asked for the default output device.
  std::size_t device_queries() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvelle::platform::sim
