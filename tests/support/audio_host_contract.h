// One test body for every audio host backend: what the capture and the analysis rely on, run
// against the simulated sound system and against a real PulseAudio server. Include it in one
// test program and instantiate it with that program's drivers:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, AudioHostContract, ::testing::Types<Driver>);
//
// A driver sets up a sound system with one default output device named kContractDevice
// (2 channels at 48000 Hz) and can change it as users do:
//   Result<> set_up();
//   platform::AudioHostFactory host_factory();
//   void play_tone(float hz);                          // on the default device, from now on
//   void remove_default_device();                      // the only device goes away
//   void add_default_device(const std::string& name);  // another device becomes the default
//   void break_stream();                               // what runs the capture goes away
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/analysis.h"
#include "audio/band_analyzer.h"
#include "platform/audio_host.h"
#include "support/audio_recorder.h"

namespace orvelle::testing {

inline constexpr char kContractDevice[] = "Orvelle Test Output";
inline constexpr char kSecondDevice[] = "Second Test Output";
inline constexpr float kToneHz = 1000.0f;

// What a stream's callbacks were given.
class StreamRecord {
 public:
  platform::DataCallback data(std::uint16_t channels) {
    return [this, channels](std::span<const float> samples) {
      std::lock_guard lock(mutex_);
      if (!errors_.empty()) data_after_error_ = true;
      if (samples.size() % channels != 0) ++partial_packets_;
      samples_ += samples.size();
      for (float sample : samples)
        loudest_ = std::max(loudest_, std::abs(sample));
      changed_.notify_all();
    };
  }
  platform::ErrorCallback error() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      errors_.push_back(text);
      changed_.notify_all();
    };
  }

  bool wait_for_sound(float loudness) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return loudest_ >= loudness; });
  }
  bool wait_for_error() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !errors_.empty(); });
  }

  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::size_t partial_packets() const {
    std::lock_guard lock(mutex_);
    return partial_packets_;
  }
  bool data_after_error() const {
    std::lock_guard lock(mutex_);
    return data_after_error_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t samples_ = 0;
  float loudest_ = 0;
  std::size_t partial_packets_ = 0;
  std::vector<std::string> errors_;
  bool data_after_error_ = false;
};

// The band that holds `hz`.
inline std::size_t band_of(float hz) {
  std::size_t band = 0;
  while (band + 1 < kBandCount && band_edge(band + 1) <= hz)
    ++band;
  return band;
}

inline bool contains(const std::vector<AudioRecorder::Line>& lines, std::string_view text) {
  return std::ranges::any_of(lines, [&](const auto& line) { return line.text == text; });
}

inline bool starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

template <class Driver>
class AudioHostContract : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ready = driver_.set_up();
    ASSERT_TRUE(ready.has_value()) << ready.error().message;
    auto host = driver_.host_factory()();
    ASSERT_TRUE(host.has_value()) << host.error().message;
    host_ = std::move(*host);
  }

  void TearDown() override { stop_analysis(); }

  // A stream of the default device, playing into `record`, with the tone on.
  Result<std::unique_ptr<platform::AudioStream>> play_tone_into(StreamRecord& record) {
    auto device = host_->default_output_device().value_or(nullptr);
    if (!device) return fail("no default output device");
    auto stream = device->build_loopback_stream(2, 48000, record.data(2), record.error());
    if (!stream) return stream;
    if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
    driver_.play_tone(kToneHz);
    return stream;
  }

  // The analysis thread on the real clock, over a host of the driver's, switched on.
  void start_analysis() {
    auto [sender, receiver] = make_channel<bool>();
    switch_ = std::move(sender);
    analysis_ = std::jthread([this, receiver = std::move(receiver)]() mutable {
      run_analysis(std::move(receiver), driver_.host_factory(), recorder_.io(), false);
    });
    switch_->send(true);
  }
  void stop_analysis() {
    switch_.reset();
    analysis_ = {};
  }

  Driver driver_;
  std::unique_ptr<platform::AudioHost> host_;
  AudioRecorder recorder_;
  std::optional<Sender<bool>> switch_;
  std::jthread analysis_;
};

TYPED_TEST_SUITE_P(AudioHostContract);

TYPED_TEST_P(AudioHostContract, DefaultDeviceHasItsNameAndMixFormat) {
  auto device = this->host_->default_output_device().value_or(nullptr);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->name().value_or("(failed)"), kContractDevice);
  auto format = device->default_output_format();
  ASSERT_TRUE(format.has_value()) << format.error().message;
  EXPECT_EQ(format->channels, 2);
  EXPECT_EQ(format->sample_rate, 48000u);
  EXPECT_EQ(format->sample_format, platform::SampleFormat::F32);
}

TYPED_TEST_P(AudioHostContract, PlayedStreamHandsWhatTheDevicePlaysToTheDataCallback) {
  StreamRecord record;
  auto stream = this->play_tone_into(record);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_TRUE(record.wait_for_sound(0.25f));
  EXPECT_EQ(record.partial_packets(), 0u);
  EXPECT_TRUE(record.errors().empty());
}

TYPED_TEST_P(AudioHostContract, RemovedDeviceEndsItsStreamOnceWithTheDeviceGoneText) {
  StreamRecord record;
  auto stream = this->play_tone_into(record);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  ASSERT_TRUE(record.wait_for_sound(0.25f));

  this->driver_.remove_default_device();
  ASSERT_TRUE(record.wait_for_error());
  EXPECT_EQ(record.errors(), std::vector<std::string>{platform::kDeviceGoneText});
  EXPECT_EQ((*stream)->play().error().message, platform::kStreamEndedText);
  stream->reset();  // waits for the capture thread: nothing can arrive after this
  EXPECT_FALSE(record.data_after_error());
  EXPECT_EQ(record.errors().size(), 1u);
}

TYPED_TEST_P(AudioHostContract, DeviceThatVanishedFailsWithTheDeviceGoneText) {
  auto device = this->host_->default_output_device().value_or(nullptr);
  ASSERT_NE(device, nullptr);
  this->driver_.remove_default_device();
  EXPECT_EQ(device->default_output_format().error().message, platform::kDeviceGoneText);
  StreamRecord record;
  auto stream = device->build_loopback_stream(2, 48000, record.data(2), record.error());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message, platform::kDeviceGoneText);
  EXPECT_EQ(this->host_->default_output_device().value_or(nullptr), nullptr);
}

TYPED_TEST_P(AudioHostContract, NewDefaultDeviceIsTheOneReported) {
  this->driver_.add_default_device(kSecondDevice);
  auto device = this->host_->default_output_device().value_or(nullptr);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->name().value_or("(failed)"), kSecondDevice);
}

TYPED_TEST_P(AudioHostContract, ToneLightsTheBandThatHoldsIt) {
  this->driver_.play_tone(kToneHz);
  this->start_analysis();
  // 1 kHz lies near the top of its band: the window's main lobe reaches into the next one.
  const std::size_t band = band_of(kToneHz);
  auto lit = [&](const AudioFrame& frame) {
    for (std::size_t b = 0; b < kBandCount; ++b) {
      const bool near = b + 1 >= band && b <= band + 1;
      if (!near && frame.bands[b] > 0.1f) return false;
    }
    return frame.bands[band] > 0.5f;
  };
  EXPECT_TRUE(this->recorder_.wait_until([&](const auto& frames, const auto&) {
    return !frames.empty() && lit(frames.back().frame);
  })) << "band "
      << band << " never lit alone: "
      << (this->recorder_.frames().empty()
              ? "no frame"
              : audio_frame_json(this->recorder_.frames().back().frame));
  EXPECT_EQ(this->recorder_.texts().front(), "[audio] capture started");
}

TYPED_TEST_P(AudioHostContract, BrokenStreamIsReportedOnceAndTheLevelsFall) {
  this->driver_.play_tone(kToneHz);
  this->start_analysis();
  const std::size_t band = band_of(kToneHz);
  ASSERT_TRUE(this->recorder_.wait_until([&](const auto& frames, const auto&) {
    return !frames.empty() && frames.back().frame.bands[band] > 0.5f;
  }));

  this->driver_.break_stream();
  auto error_at = [](const auto& lines) -> std::optional<Clock::time_point> {
    for (const auto& line : lines) {
      if (starts_with(line.text, "[audio] stream error: ")) return line.at;
    }
    return std::nullopt;
  };
  // The levels fall until they are gone, or until the device check finds the device gone
  // too and the frames stop.
  ASSERT_TRUE(this->recorder_.wait_until([&](const auto& frames, const auto& lines) {
    auto error = error_at(lines);
    if (!error) return false;
    if (contains(lines, "[audio] output device changed, restarting capture")) return true;
    return frames.back().at > *error && std::ranges::max(frames.back().frame.bands) < 0.01f;
  }));
  this->stop_analysis();

  const auto lines = this->recorder_.lines();
  EXPECT_EQ(
      std::ranges::count_if(
          lines, [](const auto& line) { return starts_with(line.text, "[audio] stream error: "); }),
      1);
  // After the frame in flight, every frame is silent: each level only falls.
  const auto error = *error_at(lines);
  const auto frames = this->recorder_.frames();
  auto after = std::ranges::find_if(frames, [&](const auto& frame) { return frame.at > error; });
  if (after != frames.end()) ++after;
  for (auto frame = after; frame != frames.end() && std::next(frame) != frames.end(); ++frame) {
    const auto& next = std::next(frame)->frame;
    if (std::ranges::max(next.bands) == 0.0f) break;  // the zero frame of switching off
    for (std::size_t b = 0; b < kBandCount; ++b)
      EXPECT_LE(next.bands[b], frame->frame.bands[b]);
  }
}

// Each new default device restarts the capture, also one with the same friendly name as the last
// (two headsets of one make).
TYPED_TEST_P(AudioHostContract, NewDefaultDeviceRestartsTheCapture) {
  this->start_analysis();
  ASSERT_TRUE(this->recorder_.wait_until([](const auto& frames, const auto& lines) {
    return contains(lines, "[audio] capture started") && !frames.empty();
  }));
  std::vector<std::string> expected{"[audio] capture started"};
  for (const char* name : {kSecondDevice, kSecondDevice}) {
    this->driver_.add_default_device(name);
    expected.push_back("[audio] output device changed, restarting capture");
    expected.push_back("[audio] capture started");
    ASSERT_TRUE(this->recorder_.wait_until([&](const auto&, const auto& lines) {
      return lines.size() >= expected.size() && lines.back().text == "[audio] capture started";
    }));
  }
  EXPECT_EQ(this->recorder_.texts(), expected);
}

REGISTER_TYPED_TEST_SUITE_P(AudioHostContract, DefaultDeviceHasItsNameAndMixFormat,
                            PlayedStreamHandsWhatTheDevicePlaysToTheDataCallback,
                            RemovedDeviceEndsItsStreamOnceWithTheDeviceGoneText,
                            DeviceThatVanishedFailsWithTheDeviceGoneText,
                            NewDefaultDeviceIsTheOneReported, ToneLightsTheBandThatHoldsIt,
                            BrokenStreamIsReportedOnceAndTheLevelsFall,
                            NewDefaultDeviceRestartsTheCapture);

}  // namespace orvelle::testing
