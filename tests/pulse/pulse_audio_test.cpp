// The PulseAudio audio host against a private PulseAudio server: the host contract, and what
// only a real server does (going away and coming back).
#include <gtest/gtest.h>

#include "audio/capture.h"
#include "pulse/pulse_server.h"
#include "platform/audio_host.h"
#include "support/audio_host_contract.h"

namespace orvelle {
namespace {

using testing::PulseServer;

void expect_ok(const Result<>& done) {
  EXPECT_TRUE(done.has_value()) << done.error().message;
}

struct PulseDriver {
  std::unique_ptr<PulseServer> server;
  std::string sink = "orvelle_test";
  std::string sink_module;

  Result<> set_up() {
    auto started = PulseServer::start();
    if (!started) return std::unexpected(started.error());
    server = std::move(*started);
    return add_sink(sink, testing::kContractDevice);
  }
  Result<> add_sink(const std::string& name, const std::string& description) {
    auto module = server->add_null_sink(name, description);
    if (!module) return std::unexpected(module.error());
    sink_module = *module;
    sink = name;
    return server->set_default_sink(name);
  }
  platform::AudioHostFactory host_factory() { return platform::make_audio_host; }
  void play_tone(float hz) { expect_ok(server->play_tone(sink, hz)); }
  void remove_default_device() { expect_ok(server->unload_module(sink_module)); }
  void add_default_device(const std::string& description) {
    expect_ok(add_sink("orvelle_second", description));
  }
  void break_stream() { server->stop(); }
};

}  // namespace

namespace testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Pulse, AudioHostContract, ::testing::Types<PulseDriver>);
}

namespace {

using testing::AudioRecorder;

class PulseOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ready = driver_.set_up();
    ASSERT_TRUE(ready.has_value()) << ready.error().message;
  }
  PulseDriver driver_;
  AudioRecorder recorder_;
};

TEST_F(PulseOnly, WithoutAServerThereIsNoOutputDevice) {
  auto host = platform::make_audio_host();
  ASSERT_TRUE(host.has_value());
  ASSERT_NE((*host)->default_output_device(), nullptr);
  driver_.server->stop();
  EXPECT_EQ((*host)->default_output_device(), nullptr);
  auto capture = start_capture(**host, std::make_shared<SampleRing>(), recorder_.io().log);
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error().message, "no output device");
}

TEST_F(PulseOnly, SinkWithoutAnotherLeavesNoDefault) {
  auto host = platform::make_audio_host();
  ASSERT_TRUE(host.has_value());
  driver_.remove_default_device();
  EXPECT_EQ((*host)->default_output_device(), nullptr);
}

TEST_F(PulseOnly, StreamOfAnUnsupportedShapeIsRefused) {
  auto host = platform::make_audio_host();
  ASSERT_TRUE(host.has_value());
  auto device = (*host)->default_output_device();
  ASSERT_NE(device, nullptr);
  for (auto [channels, rate] :
       {std::pair<std::uint16_t, std::uint32_t>{0, 48000}, {2, 0}, {300, 48000}}) {
    auto stream = device->build_loopback_stream(channels, rate, {}, {});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().message, platform::kStreamConfigUnsupportedText);
  }
}

// The server goes away and comes back: the analysis reports the broken stream once, finds no
// device, and captures again once the server has a default sink again.
TEST_F(PulseOnly, AnalysisComesBackWithARestartedServer) {
  driver_.play_tone(testing::kToneHz);
  auto [sender, receiver] = make_channel<bool>();
  std::jthread analysis([&, receiver = std::move(receiver)]() mutable {
    run_analysis(std::move(receiver), platform::make_audio_host, recorder_.io(), false);
  });
  sender.send(true);
  const std::size_t band = testing::band_of(testing::kToneHz);
  auto lit = [&](const auto& frames, const auto&) {
    return !frames.empty() && frames.back().frame.bands[band] > 0.5f;
  };
  ASSERT_TRUE(recorder_.wait_until(lit));

  driver_.server->stop();
  ASSERT_TRUE(recorder_.wait_until([](const auto&, const auto& lines) {
    return testing::contains(lines, "[audio] capture unavailable: no output device");
  }));
  expect_ok(driver_.server->restart());
  expect_ok(driver_.add_sink("orvelle_test", testing::kContractDevice));
  driver_.play_tone(testing::kToneHz);
  const auto frames_before = recorder_.frames().size();
  EXPECT_TRUE(recorder_.wait_until([&](const auto& frames, const auto& lines) {
    return frames.size() > frames_before && lit(frames, lines);
  }));
  { auto gone = std::move(sender); }
  analysis = {};

  const auto texts = recorder_.texts();
  EXPECT_EQ(std::ranges::count_if(texts,
                                  [](const auto& text) {
                                    return testing::starts_with(text, "[audio] stream error: ");
                                  }),
            1);
  EXPECT_EQ(std::ranges::count(texts, "[audio] capture started"), 2);
}

}  // namespace
}  // namespace orvelle
