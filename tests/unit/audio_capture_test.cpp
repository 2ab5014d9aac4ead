// The sample ring, the mono mix of the data callback and start_capture, on the simulated sound
// system; and the audio host contract run against it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/capture.h"
#include "audio/sample_ring.h"
#include "backends/sim/audio_host_sim.h"
#include "support/audio_host_contract.h"
#include "support/audio_recorder.h"

namespace orvelle {
namespace {

using platform::SampleFormat;
using platform::StreamFormat;
using platform::sim::SimAudioSystem;
using platform::sim::SimOutputDevice;
using testing::AudioRecorder;

// Reads the mono samples counted first to end - 1, finding each one's slot by taking the count
// modulo kCapacity, so a read that crosses the ring's wrap point comes back in order.
std::vector<float> ring_samples(const SampleRing& ring, std::uint64_t first, std::uint64_t end) {
  std::vector<float> samples;
  for (auto n = first; n < end; ++n)
    samples.push_back(ring.data[n % SampleRing::kCapacity].load());
  return samples;
}

// Each whole frame becomes one mono sample, the mean of its channels. In the six-channel case,
// (0.6 + 0 × 5) / 6 = 0.1 and (1 + 1 + 1 + 1 + 1 - 5) / 6 = 0. The signbit check shows the sum
// starts from -0.0, because -0 + -0 stays -0 while a sum started from +0 would give +0.
TEST(MonoMix, AveragesEachFrameFromNegativeZero) {
  struct Case {
    const char* what;
    std::uint16_t channels;
    std::vector<float> packet;
    std::vector<float> mono;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"opposite stereo", 2, {0.5f, -0.5f}, {0.0f}},
      {"equal stereo", 2, {1.0f, 1.0f}, {1.0f}},
      {"mono passes unchanged", 1, {0.25f, -0.75f, 1.5f}, {0.25f, -0.75f, 1.5f}},
      {"six channels", 6, {0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1, 1, 1, 1, 1, -5}, {0.1f, 0.0f}},
      {"trailing partial frame ignored", 2, {0.5f, 0.5f, 0.9f}, {0.5f}},
      {"empty packet", 2, {}, {}},
      {"negative zeros stay negative zero", 2, {-0.0f, -0.0f}, {-0.0f}},
      {"infinity passes", 2, {inf, 1.0f}, {inf}},
  };
  for (const auto& c : cases) {
    SampleRing ring;
    push_packet(ring, c.packet, c.channels);
    // write counts mono samples, one per whole frame, so a trailing partial frame such as the lone
    // 0.9 adds nothing to it.
    ASSERT_EQ(ring.write.load(), c.mono.size()) << c.what;
    const auto mono = ring_samples(ring, 0, c.mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) {
      EXPECT_FLOAT_EQ(mono[i], c.mono[i]) << c.what << " sample " << i;
      EXPECT_EQ(std::signbit(mono[i]), std::signbit(c.mono[i])) << c.what << " sample " << i;
    }
  }
  // A NaN in any channel makes that frame's mean NaN. It is checked with isnan because a NaN never
  // compares equal to an expected value.
  SampleRing ring;
  push_packet(ring, std::vector<float>{nan, 0.5f}, 2);
  EXPECT_TRUE(std::isnan(ring.data[0].load()));
}

// Pushing kCapacity + 1 samples, each equal to its own index, makes the last one, kCapacity,
// overwrite slot 0, while slot 1 still holds 1.
TEST(SampleRing, WrapsAfterItsCapacityAndCountsPast32Bits) {
  SampleRing ring;
  std::vector<float> packet(SampleRing::kCapacity + 1);
  for (std::size_t i = 0; i < packet.size(); ++i)
    packet[i] = static_cast<float>(i);
  push_packet(ring, packet, 1);
  EXPECT_EQ(ring.write.load(), SampleRing::kCapacity + 1);
  EXPECT_EQ(ring.data[0].load(), static_cast<float>(SampleRing::kCapacity));  // overwritten
  EXPECT_EQ(ring.data[1].load(), 1.0f);

  // Starting from 2^32 - 1, three pushes take the count to 2^32 + 2 instead of wrapping at 32
  // bits, and the samples land in the slots given by the 64-bit count.
  const std::uint64_t near_wrap = (std::uint64_t{1} << 32) - 1;
  ring.write.store(near_wrap);
  push_packet(ring, std::vector<float>{7, 8, 9}, 1);
  EXPECT_EQ(ring.write.load(), near_wrap + 3);
  EXPECT_EQ(ring_samples(ring, near_wrap, near_wrap + 3), (std::vector<float>{7, 8, 9}));
}

// start_capture over a simulated default device.
class StartCapture : public ::testing::Test {
 protected:
  // Builds a host from the simulated factory and keeps it in host_ so it outlives the capture. The
  // Result is dereferenced without a check, so the factory has to succeed in these tests.
  Result<LoopbackCapture> start() {
    auto host = system_.host_factory()();
    host_ = std::move(*host);
    return start_capture(*host_, ring_, recorder_.io().log);
  }

  SimAudioSystem system_;
  std::unique_ptr<platform::AudioHost> host_;
  std::shared_ptr<SampleRing> ring_ = std::make_shared<SampleRing>();
  AudioRecorder recorder_;
};

TEST_F(StartCapture, FailuresCarryTheLibrarysTexts) {
  struct Case {
    const char* what;
    std::optional<SimOutputDevice> device;
    std::string text;
    std::uint32_t rate_after;  // the ring's rate once the start failed
  };
  const std::string config = platform::kStreamConfigUnsupportedText;
  const Case cases[] = {
      {"no device", std::nullopt, "no output device", 48000},
      {"format unreadable",
       SimOutputDevice{.name = "A", .format = fail(platform::kStreamTypeUnsupportedText)},
       platform::kStreamTypeUnsupportedText, 48000},
      {"16-bit mix format",
       SimOutputDevice{.name = "A", .format = StreamFormat{2, 44100, SampleFormat::I16}},
       "unsupported sample format I16", 48000},
      {"64-bit float mix format",
       SimOutputDevice{.name = "A", .format = StreamFormat{2, 44100, SampleFormat::F64}},
       "unsupported sample format F64", 48000},
      {"stream refused",
       SimOutputDevice{.name = "A", .format = StreamFormat{2, 44100}, .build_error = config},
       config, 44100},
      {"capture thread ended before play",
       SimOutputDevice{.name = "A",
                       .format = StreamFormat{2, 96000},
                       .fails_at_start = std::string(platform::kBackendErrorPrefix) + "boom"},
       platform::kStreamEndedText, 96000},
  };
  // The rate is reset to 48000 before each case. Failures before the stream is built leave it
  // there; the refused and ended starts show that the device's rate was stored before the failure.
  // No case may leave a stream open.
  for (const auto& c : cases) {
    ring_->sample_rate.store(48000);
    system_.set_default_device(c.device);
    auto capture = start();
    ASSERT_FALSE(capture.has_value()) << c.what;
    EXPECT_EQ(capture.error().message, c.text) << c.what;
    EXPECT_EQ(ring_->sample_rate.load(), c.rate_after) << c.what;
    EXPECT_EQ(system_.open_streams(), 0u) << c.what;
  }
}

TEST_F(StartCapture, CapturesIntoTheRingAtTheDevicesRate) {
  system_.set_default_device(SimOutputDevice{.name = "Speakers", .format = StreamFormat{2, 44100}});
  auto capture = start();
  ASSERT_TRUE(capture.has_value()) << capture.error().message;
  EXPECT_EQ(capture->device_name, "Speakers");
  EXPECT_EQ(ring_->sample_rate.load(), 44100u);

  // Five stereo samples make two whole frames: (0.5 - 0.5) / 2 = 0 and (1 + 1) / 2 = 1. The
  // trailing 0.25 is dropped, and the call reports 1.
  EXPECT_EQ(system_.play_packet({0.5f, -0.5f, 1.0f, 1.0f, 0.25f}), 1u);
  EXPECT_EQ(ring_->write.load(), 2u);
  EXPECT_EQ(ring_samples(*ring_, 0, 2), (std::vector<float>{0.0f, 1.0f}));

  // Resetting the stream closes it. A later packet then reaches no stream and the ring's count
  // stays at 2.
  capture->stream.reset();
  EXPECT_EQ(system_.open_streams(), 0u);
  EXPECT_EQ(ring_->sample_rate.load(), 44100u);  // kept until another start
  EXPECT_EQ(system_.play_packet({1.0f, 1.0f}), 0u);
  EXPECT_EQ(ring_->write.load(), 2u);
}

// A zero-channel format is treated as one channel, so each sample passes into the ring unchanged.
TEST_F(StartCapture, ZeroChannelFormatIsMixedAsMono) {
  system_.set_default_device(SimOutputDevice{.name = "Odd", .format = StreamFormat{0, 48000}});
  auto capture = start();
  ASSERT_TRUE(capture.has_value()) << capture.error().message;
  system_.play_packet({0.25f, 0.5f});
  EXPECT_EQ(ring_samples(*ring_, 0, ring_->write.load()), (std::vector<float>{0.25f, 0.5f}));
}

// A device name that cannot be read leaves device_name empty but does not fail the start.
TEST_F(StartCapture, UnreadableNameStillCaptures) {
  system_.set_default_device(SimOutputDevice{.name = "Hidden", .name_error = "no name"});
  auto capture = start();
  ASSERT_TRUE(capture.has_value()) << capture.error().message;
  EXPECT_EQ(capture->device_name, std::nullopt);
}

// Removing the device logs one stream error. A device with the same name added afterwards is not
// picked up by the dead stream, so write stays at the single sample from before.
TEST_F(StartCapture, UnpluggedDeviceIsReportedOnceAndTheCountStands) {
  system_.set_default_device(SimOutputDevice{.name = "Headphones"});
  auto capture = start();
  ASSERT_TRUE(capture.has_value()) << capture.error().message;
  system_.play_packet({0.5f, 0.5f});
  system_.remove_default_device();
  EXPECT_EQ(recorder_.texts(), std::vector<std::string>{std::string("[audio] stream error: ") +
                                                        platform::kDeviceGoneText});
  system_.set_default_device(SimOutputDevice{.name = "Headphones"});
  EXPECT_EQ(system_.play_packet({0.5f, 0.5f}), 0u);  // the dead stream takes nothing
  EXPECT_EQ(ring_->write.load(), 1u);
}

// Adapts the simulated system to the calls the AudioHostContract typed suite makes: setting up the
// contract device, handing over the factory, playing a tone at half amplitude, removing or adding
// the default device, and failing open streams with a backend error.
struct SimDriver {
  platform::sim::SimAudioSystem system;

  Result<> set_up() {
    system.set_default_device(SimOutputDevice{.name = testing::kContractDevice});
    return {};
  }
  platform::AudioHostFactory host_factory() { return system.host_factory(); }
  void play_tone(float hz) { system.play_tone(hz, 0.5f); }
  void remove_default_device() { system.remove_default_device(); }
  void add_default_device(const std::string& name) {
    system.set_default_device(SimOutputDevice{.name = name});
  }
  void break_stream() {
    system.fail_streams(std::string(platform::kBackendErrorPrefix) + "Connection terminated");
  }
};

}  // namespace

namespace testing {
// Runs every AudioHostContract test against the simulated system through SimDriver.
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, AudioHostContract, ::testing::Types<SimDriver>);
}

}  // namespace orvelle
