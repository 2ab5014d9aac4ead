// The band analysis: its band layout, levels, peak and smoothing, and the analysis thread's
// passes on the simulated sound system with a scripted clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <regex>
#include <thread>
#include <vector>

#include "audio/analysis.h"
#include "audio/band_analyzer.h"
#include "backends/sim/audio_host_sim.h"
#include "support/audio_recorder.h"

namespace orvelle {
namespace {

using namespace std::chrono_literals;
using platform::StreamFormat;
using platform::sim::SimAudioSystem;
using platform::sim::SimOutputDevice;
using testing::AudioRecorder;
using testing::ManualClock;
using testing::ScriptedSwitch;

std::vector<float> sine(float hz, float amplitude, std::uint32_t rate, std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] =
        amplitude *
        static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return samples;
}

// The same samples on every channel.
std::vector<float> interleaved(const std::vector<float>& mono, std::size_t channels) {
  std::vector<float> samples;
  for (float sample : mono)
    samples.insert(samples.end(), channels, sample);
  return samples;
}

bool all_finite(const AudioFrame& frame) {
  return std::ranges::all_of(frame.bands, [](float b) { return std::isfinite(b); }) &&
         std::isfinite(frame.bass) && std::isfinite(frame.mid) && std::isfinite(frame.treble);
}

TEST(BandLayout, BinRangesAtCommonRates) {
  struct Case {
    std::uint32_t rate;
    std::size_t band;
    BandBins bins;  // bins lo to hi - 1
  };
  const Case cases[] = {
      {48000, 0, {1, 2}},      {48000, 1, {1, 2}},    {48000, 2, {2, 3}},
      {48000, 3, {2, 3}},      {48000, 4, {3, 4}},    {48000, 5, {3, 4}},
      {48000, 6, {4, 5}},      {48000, 7, {5, 6}},    {48000, 8, {6, 8}},
      {48000, 15, {24, 29}},   {48000, 16, {29, 36}}, {48000, 30, {410, 495}},
      {48000, 31, {495, 597}}, {44100, 0, {1, 2}},    {44100, 31, {539, 650}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(band_layout(c.rate)[c.band], c.bins) << c.rate << " Hz, band " << c.band;
  }
}

TEST(BandLayout, EdgesRunFrom35HzTo14kHz) {
  const float edges[] = {35.00f, 42.21f, 50.90f, 61.38f, 74.02f};
  for (std::size_t b = 0; b < std::size(edges); ++b)
    EXPECT_NEAR(band_edge(b), edges[b], 0.01f);
  EXPECT_NEAR(band_edge(16), 700.0f, 0.01f);
  EXPECT_NEAR(band_edge(31), 11609.5f, 0.1f);
  EXPECT_NEAR(band_edge(32), 14000.0f, 0.1f);
}

// Rates whose half lies below the top band's edges, and 0 Hz: every band keeps bins of its own
// within 1 to 1023, and the levels stay finite whatever the samples.
TEST(BandLayout, LowRatesKeepEveryBandNonEmptyAndFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (std::uint32_t rate : {23000u, 22050u, 16000u, 8000u, 1u, 0u}) {
    for (const auto& [lo, hi] : band_layout(rate)) {
      EXPECT_GE(lo, 1u) << rate;
      EXPECT_LT(lo, hi) << rate;
      EXPECT_LE(hi, kBinLimit) << rate;
    }
    SampleRing ring;
    ring.sample_rate.store(rate);
    BandAnalyzer analyzer;
    for (const auto& packet : {sine(440, 0.5f, 8000, 4096), std::vector<float>(3000, nan),
                               std::vector<float>(1, inf), std::vector<float>(1, -inf)}) {
      push_packet(ring, packet, 1);
      EXPECT_TRUE(all_finite(analyzer.next_frame(ring))) << rate;
    }
  }
}

TEST(BandLevels, TargetsBetweenTheFloorAndThePeak) {
  struct Case {
    float below_peak;  // dB
    float target;
  };
  const Case cases[] = {{-5, 1.0f}, {0, 1.0f},  {21, std::pow(0.5f, 1.6f)},
                        {42, 0.0f}, {50, 0.0f}, {10.5f, std::pow(0.75f, 1.6f)}};
  for (float peak : {-60.0f, 3.5f}) {
    for (const auto& c : cases) {
      EXPECT_NEAR(band_target(peak - c.below_peak, peak), c.target, 1e-6f) << c.below_peak;
    }
  }
  EXPECT_NEAR(band_target(-21, 0), 0.33f, 0.005f);
  EXPECT_EQ(band_target(std::numeric_limits<float>::quiet_NaN(), 0), 0.0f);
  EXPECT_EQ(band_target(std::numeric_limits<float>::infinity(), 0), 1.0f);
}

TEST(BandLevels, AttackAndRelease) {
  float level = 0;
  std::vector<float> rising;
  for (int i = 0; i < 3; ++i)
    rising.push_back(level = smooth_level(level, 1.0f));
  EXPECT_NEAR(rising[0], 0.6f, 1e-6f);
  EXPECT_NEAR(rising[1], 0.84f, 1e-6f);
  EXPECT_NEAR(rising[2], 0.936f, 1e-6f);

  level = 1;
  for (int i = 1; i <= 24; ++i) {
    const float before = level;
    level = smooth_level(level, 0.0f);
    EXPECT_NEAR(level, before * 0.82f, 1e-7f);
    if (i == 5) {
      EXPECT_NEAR(level, 0.37f, 0.005f);
    }
  }
  EXPECT_LT(level, 0.01f);
}

// A ring filled by the data callback at 48000 Hz, and an analyzer over it.
class Analyzer : public ::testing::Test {
 protected:
  AudioFrame frame_after(const std::vector<float>& samples) {
    push_packet(ring_, samples, 1);
    return analyzer_.next_frame(ring_);
  }

  SampleRing ring_;
  BandAnalyzer analyzer_;
};

TEST_F(Analyzer, FirstFrameOfAnUntouchedRingIsSilent) {
  const AudioFrame frame = analyzer_.next_frame(ring_);
  EXPECT_EQ(frame.bands, (std::array<float, kBandCount>{}));
  EXPECT_EQ(frame.bass + frame.mid + frame.treble, 0.0f);
}

TEST_F(Analyzer, SineAtTheCentreOfBand16MakesItTheLoudest) {
  const float centre = std::sqrt(band_edge(16) * band_edge(17));
  AudioFrame frame;
  for (int i = 0; i < 4; ++i)
    frame = frame_after(sine(centre, 0.5f, 48000, 2048));
  EXPECT_EQ(std::ranges::max_element(frame.bands) - frame.bands.begin(), 16);
  EXPECT_GT(frame.bands[16], 0.9f);
  EXPECT_NEAR(frame.mid,
              std::accumulate(frame.bands.begin() + 7, frame.bands.begin() + 20, 0.0f) / 13, 1e-6f);
}

TEST_F(Analyzer, StaleOrQuietFramesDecayBy0_82) {
  AudioFrame loud;
  for (int i = 0; i < 8; ++i)
    loud = frame_after(sine(1000, 0.5f, 48000, 2048));
  // A count that did not move, then exact zeros, then sound below the silence threshold.
  AudioFrame previous = analyzer_.next_frame(ring_);
  for (const auto& packet : {std::vector<float>(2048, 0.0f), sine(1000, 5e-5f, 48000, 2048)}) {
    const AudioFrame next = frame_after(packet);
    for (std::size_t b = 0; b < kBandCount; ++b) {
      EXPECT_NEAR(next.bands[b], previous.bands[b] * 0.82f, 1e-6f) << b;
    }
    previous = next;
  }
}

// The silence threshold is an RMS of 1e-4: a quiet tone just above it shows from the first
// frame, one just below it does not.
TEST(AnalyzerSilence, TheThresholdIsAnRmsOf1e4) {
  struct Case {
    float rms;
    bool shows;
  };
  const Case cases[] = {{1.2e-4f, true}, {0.8e-4f, false}};
  for (const auto& c : cases) {
    SampleRing ring;
    BandAnalyzer analyzer;
    push_packet(ring, sine(1000, c.rms * std::numbers::sqrt2_v<float>, 48000, 2048), 1);
    const AudioFrame frame = analyzer.next_frame(ring);
    EXPECT_EQ(frame.bands[17] > 0.5f, c.shows) << "RMS " << c.rms << ": " << frame.bands[17];
  }
}

// Bands lean towards the treble by 4.5 dB an octave: the same tone in a band three octaves
// higher reads that tilt above the lower one, less the spread of its power over more bins.
TEST(AnalyzerTilt, TrebleBandsGain4_5DbAnOctave) {
  const std::size_t low = 20;
  const std::size_t high = 31;
  const auto centre = [](std::size_t band) {
    return std::sqrt(band_edge(band) * band_edge(band + 1));
  };
  // The peak after one frame of a lone tone is the level of the band that holds it.
  const auto level = [&](std::size_t band) {
    SampleRing ring;
    BandAnalyzer analyzer;
    push_packet(ring, sine(centre(band), 0.5f, 48000, 2048), 1);
    analyzer.next_frame(ring);
    return analyzer.peak();
  };
  const auto layout = band_layout(48000);
  const auto bins = [&](std::size_t band) {
    return static_cast<float>(layout[band].hi - layout[band].lo);
  };
  const float octaves = std::log2(centre(high) / centre(low));
  const float spread = 10.0f * std::log10(bins(high) / bins(low));
  EXPECT_NEAR(level(high) - level(low), 4.5f * octaves - spread, 0.25f)
      << "over " << octaves << " octaves";
}

TEST_F(Analyzer, PeakFalls0_08DbAFrameOnceTheLoudestBandIsGone) {
  for (int i = 0; i < 4; ++i)
    frame_after(sine(1000, 0.5f, 48000, 2048));
  float peak = analyzer_.peak();
  // A much quieter tone goes on: its levels stay under the falling peak.
  for (int i = 0; i < 30; ++i) {
    frame_after(sine(1000, 0.001f, 48000, 2048));
    EXPECT_NEAR(peak - analyzer_.peak(), 0.08f, 1e-3f) << i;
    peak = analyzer_.peak();
  }
}

// An infinite or NaN sample must neither reach the page nor pin the peak: once the ring holds
// sound again, the levels follow it.
TEST_F(Analyzer, NonFiniteSamplesLeaveNoTrace) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const auto& bad : {std::vector<float>{inf, -inf, 1e30f, 1e30f},
                          std::vector<float>(2048, std::numeric_limits<float>::quiet_NaN())}) {
    EXPECT_TRUE(all_finite(frame_after(bad)));
    EXPECT_TRUE(std::isfinite(analyzer_.peak()));
    AudioFrame frame;
    for (int i = 0; i < 4; ++i)
      frame = frame_after(sine(1000, 0.5f, 48000, 2048));
    EXPECT_GT(frame.bands[17], 0.5f);  // 1 kHz
  }
}

// Out-of-range samples are analysed as clamped to ±1 and non-finite ones as silence: the frame
// and the peak are those of the playable samples, and a tone after the burst shows at once.
TEST(AnalyzerInput, SamplesOutsideTheFloatRangeAreAnalysedAsPlayable) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto scaled = [](std::vector<float> samples, float by) {
    for (float& sample : samples)
      sample *= by;
    return samples;
  };
  auto clamped = [](std::vector<float> samples) {
    for (float& sample : samples)
      sample = std::clamp(sample, -1.0f, 1.0f);
    return samples;
  };
  const std::vector<float> loud_bass = sine(100, 1e6f, 48000, 2048);
  std::vector<float> spiked = sine(1000, 0.5f, 48000, 2048);
  std::vector<float> spiked_as_played = spiked;
  for (std::size_t i = 0; i < spiked.size(); i += 64) {
    spiked[i] = i % 128 == 0 ? nan : (i % 192 == 0 ? -inf : inf);
    spiked_as_played[i] = 0.0f;
  }
  struct Case {
    const char* what;
    std::vector<float> burst;
    std::vector<float> as_played;  // what the analysis is to make of it
  };
  const Case cases[] = {
      {"a million times full scale", loud_bass, clamped(loud_bass)},
      {"just over full scale", scaled(sine(100, 1, 48000, 2048), 1.5f),
       clamped(scaled(sine(100, 1, 48000, 2048), 1.5f))},
      {"non-finite spikes", spiked, spiked_as_played},
      {"all infinite", std::vector<float>(2048, -inf), std::vector<float>(2048, 0.0f)},
  };
  for (const auto& c : cases) {
    SampleRing raw_ring;
    SampleRing played_ring;
    BandAnalyzer raw;
    BandAnalyzer played;
    push_packet(raw_ring, c.burst, 1);
    push_packet(played_ring, c.as_played, 1);
    const AudioFrame frame = raw.next_frame(raw_ring);
    EXPECT_EQ(frame.bands, played.next_frame(played_ring).bands) << c.what;
    EXPECT_EQ(raw.peak(), played.peak()) << c.what;
    AudioFrame after;
    for (int i = 0; i < 3; ++i) {
      push_packet(raw_ring, sine(1000, 0.5f, 48000, 2048), 1);
      after = raw.next_frame(raw_ring);
    }
    EXPECT_GT(after.bands[17], 0.5f) << c.what;  // 1 kHz
  }
}

// The analysis thread's passes on the simulated sound system and a scripted clock.
class AnalysisThread : public ::testing::Test {
 protected:
  void run(bool print_levels = false) {
    run_analysis(switch_.take_receiver(), system_.host_factory(), recorder_.io(clock_),
                 print_levels);
  }
  std::chrono::milliseconds at(Clock::time_point time) { return clock_.since_start(time); }
  std::vector<std::chrono::milliseconds> frame_times() {
    std::vector<std::chrono::milliseconds> times;
    for (const auto& frame : recorder_.frames())
      times.push_back(at(frame.at));
    return times;
  }

  SimAudioSystem system_;
  AudioRecorder recorder_;
  ManualClock clock_;
  ScriptedSwitch switch_{clock_};
};

TEST_F(AnalysisThread, StartFailureIsWrittenOnceOverAMinuteOfRetries) {
  switch_.set_at(0ms, true);
  switch_.set_at(60s, false);
  switch_.end_at(61s);
  run();
  EXPECT_EQ(recorder_.texts(),
            std::vector<std::string>{"[audio] capture unavailable: no output device"});
  EXPECT_EQ(system_.device_queries(), 12u);  // at 0, 5, ... 55 s
  EXPECT_TRUE(recorder_.frames().empty());   // no capture, no frame: not even a zero frame
}

TEST_F(AnalysisThread, FramesFollowEach33MsWhileCapturing) {
  system_.set_default_device(SimOutputDevice{.name = "Speakers"});
  switch_.set_at(10ms, true);
  switch_.end_at(110ms);
  run();
  using std::chrono::milliseconds;
  EXPECT_EQ(frame_times(), (std::vector<milliseconds>{10ms, 43ms, 76ms, 109ms}));
  EXPECT_EQ(recorder_.texts(), std::vector<std::string>{"[audio] capture started"});
  EXPECT_EQ(system_.open_streams(), 0u);  // the closed switch dropped the capture
}

TEST_F(AnalysisThread, SwitchingOffAfterACaptureSendsOneZeroFrameAndKeepsTheLevels) {
  system_.set_default_device(SimOutputDevice{.name = "Speakers"});
  switch_.set_at(0ms, true);
  for (auto t = 0ms; t < 300ms; t += 10ms) {
    clock_.at(t, [this] { system_.play_packet(interleaved(sine(1000, 0.5f, 48000, 480), 2)); });
  }
  switch_.set_at(300ms, false);
  switch_.set_at(5s, true);
  switch_.end_at(5010ms);
  run();

  const auto frames = recorder_.frames();
  auto zero = std::ranges::find_if(frames, [&](const auto& f) { return at(f.at) == 300ms; });
  ASSERT_NE(zero, frames.end());
  EXPECT_EQ(zero->frame.bands, (std::array<float, kBandCount>{}));
  EXPECT_EQ(zero->frame.bass + zero->frame.mid + zero->frame.treble, 0.0f);
  ASSERT_GT(zero - frames.begin(), 0);
  ASSERT_EQ(frames.end() - zero, 2);  // and, switched on again, one frame at 5 s
  // That frame continues from the levels before the switch went off: nothing new was
  // captured, so it is the last frame's levels falling once.
  const auto& before = std::prev(zero)->frame;
  const auto& after = std::next(zero)->frame;
  EXPECT_GT(before.bands[17], 0.5f);
  for (std::size_t b = 0; b < kBandCount; ++b) {
    EXPECT_NEAR(after.bands[b], before.bands[b] * 0.82f, 1e-6f) << b;
  }
}

TEST_F(AnalysisThread, DeviceChangeRestartsTheCaptureInTheSamePass) {
  system_.set_default_device(SimOutputDevice{.name = "Speakers"});
  switch_.set_at(0ms, true);
  clock_.at(500ms, [this] { system_.rename_default_device("Headphones"); });
  switch_.end_at(1200ms);
  run();
  const auto lines = recorder_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "[audio] capture started");
  EXPECT_EQ(lines[1].text, "[audio] output device changed, restarting capture");
  EXPECT_EQ(lines[2].text, "[audio] capture started");
  EXPECT_EQ(lines[1].at, lines[2].at);
  EXPECT_EQ(at(lines[1].at), 30 * 33ms);    // the check at frame 30
  EXPECT_EQ(system_.device_queries(), 3u);  // start, check at frame 30, restart
}

// The device is still there under its name and id (a sound server that restarted comes back
// so): the dead capture emits silence until the next device check replaces it.
TEST_F(AnalysisThread, DeadCaptureIsReplacedAtTheNextDeviceCheck) {
  system_.set_default_device(SimOutputDevice{.name = "Speakers"});
  switch_.set_at(0ms, true);
  clock_.at(100ms, [this] { system_.fail_streams("A backend-specific error has occurred: x"); });
  for (auto t = 1100ms; t < 1500ms; t += 10ms) {
    clock_.at(t, [this] { system_.play_packet(interleaved(sine(1000, 0.5f, 48000, 480), 2)); });
  }
  switch_.end_at(1500ms);
  run();
  const auto lines = recorder_.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "[audio] capture started");
  EXPECT_EQ(lines[1].text, "[audio] stream error: A backend-specific error has occurred: x");
  EXPECT_EQ(lines[2].text, "[audio] output device changed, restarting capture");
  EXPECT_EQ(lines[3].text, "[audio] capture started");
  EXPECT_EQ(at(lines[2].at), 30 * 33ms);  // the check at frame 30
  EXPECT_EQ(lines[3].at, lines[2].at);
  const auto frames = recorder_.frames();
  EXPECT_EQ(frames.size(), 46u);                   // 0 ms to 1485 ms, every 33 ms, without a gap
  EXPECT_GT(frames.back().frame.bands[17], 0.5f);  // 1 kHz, through the new capture
}

// A float output plays a burst far outside ±1 and then music: the music shows at once, rather
// than after the minute a peak lifted by the burst would take to fall back.
TEST_F(AnalysisThread, MusicAfterABurstOutOfRangeShowsAtOnce) {
  system_.set_default_device(SimOutputDevice{.name = "Speakers"});
  switch_.set_at(0ms, true);
  for (auto t = 0ms; t < 600ms; t += 10ms) {
    const bool burst = t < 200ms;
    clock_.at(t, [this, burst] {
      system_.play_packet(
          interleaved(burst ? sine(100, 1e6f, 48000, 480) : sine(1000, 0.5f, 48000, 480), 2));
    });
  }
  switch_.end_at(400ms);
  run();
  const auto frames = recorder_.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(at(frames.back().at), 396ms);
  EXPECT_GT(frames.back().frame.bands[17], 0.5f);  // 1 kHz, within 200 ms of the burst's end
}

TEST_F(AnalysisThread, FailureAfterASuccessfulStartIsWrittenAgain) {
  switch_.set_at(0ms, true);
  clock_.at(7s, [this] { system_.set_default_device(SimOutputDevice{.name = "Speakers"}); });
  clock_.at(11s, [this] { system_.remove_default_device(); });
  switch_.set_at(12s, false);
  switch_.set_at(13s, true);
  switch_.end_at(20s);
  run();
  EXPECT_EQ(recorder_.texts(),
            (std::vector<std::string>{
                "[audio] capture unavailable: no output device", "[audio] capture started",
                std::string("[audio] stream error: ") + platform::kDeviceGoneText,
                "[audio] output device changed, restarting capture",
                "[audio] capture unavailable: no output device"}));
}

TEST_F(AnalysisThread, LevelLineEvery30thFrameFromFrame0) {
  system_.set_default_device(SimOutputDevice{.name = "Speakers"});
  switch_.set_at(0ms, true);
  switch_.end_at(2500ms);
  run(true);
  std::vector<std::chrono::milliseconds> level_times;
  const std::regex form(
      R"(\[audio\] bass \d\.\d\d  mid \d\.\d\d  treble \d\.\d\d  peak -?\d+\.\d dB)");
  for (const auto& line : recorder_.lines()) {
    if (line.text.starts_with("[audio] bass")) {
      EXPECT_TRUE(std::regex_match(line.text, form)) << line.text;
      level_times.push_back(at(line.at));
    }
  }
  EXPECT_EQ(level_times, (std::vector<std::chrono::milliseconds>{0ms, 30 * 33ms, 60 * 33ms}));
}

TEST_F(AnalysisThread, NoLevelLineWithoutACapture) {
  switch_.set_at(0ms, true);
  switch_.end_at(3s);
  run(true);
  EXPECT_EQ(recorder_.texts(),
            std::vector<std::string>{"[audio] capture unavailable: no output device"});
}

TEST_F(AnalysisThread, FactoryFailureIsTheStartFailure) {
  switch_.set_at(0ms, true);
  switch_.end_at(1s);
  run_analysis(
      switch_.take_receiver(),
      []() -> Result<std::unique_ptr<platform::AudioHost>> { return fail("no sound server"); },
      recorder_.io(clock_), false);
  EXPECT_EQ(recorder_.texts(),
            std::vector<std::string>{"[audio] capture unavailable: no sound server"});
}

// Bad input on the real clock: packets of odd lengths with NaN and infinite samples while the
// switch flips 10,000 times as fast as it can be sent.
TEST(AnalysisUnderLoad, SwitchStormLeavesNoThreadAndNoNonFiniteLevel) {
  SimAudioSystem system;
  system.set_default_device(SimOutputDevice{.name = "Speakers", .format = StreamFormat{3, 44100}});
  AudioRecorder recorder;
  auto [sender, receiver] = make_channel<bool>();
  std::jthread analysis([&, receiver = std::move(receiver)]() mutable {
    run_analysis(std::move(receiver), system.host_factory(), recorder.io(), true);
  });
  std::jthread player([&](std::stop_token stop) {
    const float inf = std::numeric_limits<float>::infinity();
    std::size_t length = 1;
    while (!stop.stop_requested()) {
      std::vector<float> packet = interleaved(sine(700, 0.5f, 44100, length), 3);
      packet.resize(length);  // rarely whole frames
      if (length % 3 == 0) packet.front() = std::numeric_limits<float>::quiet_NaN();
      if (length % 5 == 0) packet.back() = inf;
      system.play_packet(std::move(packet));
      length = length % 997 + 1;
    }
  });
  for (int i = 0; i < 10'000; ++i)
    sender.send(i % 2 == 0);
  sender.send(true);
  EXPECT_TRUE(
      recorder.wait_until([](const auto& frames, const auto&) { return frames.size() > 40; }));
  player = {};
  { auto gone = std::move(sender); }
  analysis = {};
  EXPECT_EQ(system.open_streams(), 0u);
  for (const auto& frame : recorder.frames())
    EXPECT_TRUE(all_finite(frame.frame));
}

}  // namespace
}  // namespace orvelle
