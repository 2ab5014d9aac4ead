// The "audio" event's payload, its emission, and the demo level generator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "app/startup.h"
#include "audio/audio_frame.h"
#include "audio/demo_levels.h"
#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "support/audio_recorder.h"

namespace orvelle {
namespace {

using namespace std::chrono_literals;
using testing::AudioRecorder;
using testing::ManualClock;
using testing::ScriptedSwitch;

// The zero frame must print every band as "0.0", which keeps the decimal point on whole numbers,
// and put the keys in the order bands, bass, mid, treble with no whitespace anywhere.
TEST(AudioFrameJson, ZeroFrameIsWrittenWholeWithoutSpaces) {
  std::string zeros;
  for (std::size_t b = 0; b < kBandCount; ++b)
    zeros += b == 0 ? "0.0" : ",0.0";
  EXPECT_EQ(audio_frame_json(AudioFrame{}),
            "{\"bands\":[" + zeros + "],\"bass\":0.0,\"mid\":0.0,\"treble\":0.0}");
}

TEST(AudioFrameJson, NumbersInTheirShortestFormAndNonFiniteAsNull) {
  struct Case {
    float value;
    const char* text;
  };
  // Whole numbers keep ".0", negative zero keeps its sign, small magnitudes switch to exponent
  // form, and NaN or either infinity is written as JSON null.
  const Case cases[] = {{0.6f, "0.6"},
                        {1.0f, "1.0"},
                        {0.936f, "0.936"},
                        {-0.0f, "-0.0"},
                        {1e-5f, "1e-05"},
                        {0.33f, "0.33"},
                        {std::numeric_limits<float>::quiet_NaN(), "null"},
                        {std::numeric_limits<float>::infinity(), "null"},
                        {-std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& c : cases) {
    AudioFrame frame;
    frame.treble = c.value;
    const std::string json = audio_frame_json(frame);
    // Only the treble is set, so every other field stays at its zero default and only the text
    // after the last key differs between cases.
    EXPECT_TRUE(json.ends_with(std::string(",\"treble\":") + c.text + "}")) << json;
  }
}

TEST(AudioFrameJson, EveryNumberReadsBackAsTheSameFloat) {
  // The fixed seed 11 makes all 200 rounds draw the same values on every run.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> level(0.0f, 1.0f);
  for (int round = 0; round < 200; ++round) {
    AudioFrame frame;
    for (float& band : frame.bands)
      band = level(random);
    // Stepping one float toward 2 gives values whose shortest text needs every digit, and scaling
    // by 1e-30 gives tiny or subnormal values; each must parse back bit for bit.
    frame.bass = std::nextafter(level(random), 2.0f);
    frame.mid = level(random) * 1e-30f;
    frame.treble = level(random);
    const auto parsed = nlohmann::json::parse(audio_frame_json(frame));
    ASSERT_EQ(parsed["bands"].size(), kBandCount);
    for (std::size_t b = 0; b < kBandCount; ++b) {
      EXPECT_EQ(parsed["bands"][b].get<float>(), frame.bands[b]);
    }
    EXPECT_EQ(parsed["bass"].get<float>(), frame.bass);
    EXPECT_EQ(parsed["mid"].get<float>(), frame.mid);
    EXPECT_EQ(parsed["treble"].get<float>(), frame.treble);
    EXPECT_EQ(parsed.begin().key(), "bands");  // keys in their order
  }
}

TEST(AudioFrameJson, MeansOfTheBassMidAndTrebleBands) {
  std::array<float, kBandCount> bands{};
  for (std::size_t b = 0; b < kBandCount; ++b)
    bands[b] = b < 7 ? 0.7f : b < 20 ? 0.13f : 0.24f;
  const AudioFrame frame = frame_from_bands(bands);
  EXPECT_NEAR(frame.bass, 0.7f, 1e-6f);
  EXPECT_NEAR(frame.mid, 0.13f, 1e-6f);
  EXPECT_NEAR(frame.treble, 0.24f, 1e-6f);
}

TEST(EmitAudio, SendsTheFrameAsTheAudioEvent) {
  // Builds a simulated app from the assembled shell and the real context; .value() fails the test
  // if the build fails.
  auto app = platform::sim::SimApp::build(assemble_shell(), build_context()).value();
  AudioFrame frame;
  frame.bands[3] = 0.5f;
  frame.bass = 0.25f;
  ASSERT_TRUE(emit_audio(*app, frame).has_value());
  const auto emitted = app->emitted();
  // Exactly one event is recorded, named "audio", and its payload is the same text
  // audio_frame_json gives for the frame.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].name, "audio");
  EXPECT_EQ(emitted[0].payload, audio_frame_json(frame));
}

TEST(DemoLevels, ValuesAtTheStart) {
  // demo_frame depends on t alone, so these values at t = 0 pin the pattern down.
  const AudioFrame frame = demo_frame(0.0f);
  EXPECT_NEAR(frame.bands[0], 0.771f, 0.0005f);
  EXPECT_NEAR(frame.bands[6], 0.330f, 0.0005f);
  EXPECT_NEAR(frame.bands[18], 0.343f, 0.0005f);
  EXPECT_NEAR(frame.bass, 0.639f, 0.0005f);
  EXPECT_NEAR(frame.mid, 0.384f, 0.001f);  // 0.38350
  EXPECT_NEAR(frame.treble, 0.313f, 0.0005f);
}

TEST(DemoLevels, StayAbove0AndAreCappedAt1) {
  bool capped = false;
  // A step of 0.0137 s over 600 s checks about 43,800 frames. Each band must be strictly positive
  // and at most 1, and at least one must reach 1 exactly.
  for (float t = 0.0f; t < 600.0f; t += 0.0137f) {
    const AudioFrame frame = demo_frame(t);
    for (float band : frame.bands) {
      ASSERT_GT(band, 0.0f) << t;
      ASSERT_LE(band, 1.0f) << t;
    }
    capped = capped || std::ranges::any_of(frame.bands, [](float band) { return band == 1.0f; });
  }
  EXPECT_TRUE(capped);  // on the beat, at the top of the swell
}

class DemoThread : public ::testing::Test {
 protected:
  // Blocks until the scripted switch ends, handing the demo thread the switch's receiver and a
  // recorder that stamps each frame with the manual clock.
  void run() { run_demo_levels(switch_.take_receiver(), recorder_.io(clock_)); }

  AudioRecorder recorder_;
  ManualClock clock_;
  ScriptedSwitch switch_{clock_};
};

TEST_F(DemoThread, FramesEvery33MsWhileOnAndNoneOnceOff) {
  // The switch turns on at 1 s and gives frames at 1000, 1033, 1066 and 1099 ms. It turns off at
  // 1100 ms, before the 1132 ms frame. It turns on again at 2000 ms for one more frame, and the
  // script ends at 2010 ms, before 2033 ms.
  switch_.set_at(1s, true);
  switch_.set_at(1100ms, false);
  switch_.set_at(2s, true);
  switch_.end_at(2010ms);
  run();
  std::vector<std::chrono::milliseconds> times;
  for (const auto& frame : recorder_.frames())
    times.push_back(clock_.since_start(frame.at));
  // Each wait is 33 ms from the previous pass; a value cuts it short.
  EXPECT_EQ(times,
            (std::vector<std::chrono::milliseconds>{1000ms, 1033ms, 1066ms, 1099ms, 2000ms}));
  // No zero frame on switching off; the pattern's time ran on meanwhile.
  const auto frames = recorder_.frames();
  for (const auto& frame : frames)
    EXPECT_GT(frame.frame.bass, 0.0f);
  // The last frame matches demo_frame(2.0), not the pattern time spent switched on.
  EXPECT_EQ(frames.back().frame.bands, demo_frame(2.0f).bands);
}

TEST_F(DemoThread, NothingWhileTheSwitchStaysOff) {
  switch_.end_at(10s);
  run();
  EXPECT_TRUE(recorder_.frames().empty());
  // Not even a wake-up: the thread waits for the switch alone.
  EXPECT_EQ(clock_.timeouts(), 0);
}

TEST_F(DemoThread, SwitchedOffAgainItWakesNoMore) {
  switch_.set_at(1s, true);
  switch_.set_at(1100ms, false);
  switch_.end_at(60s);
  run();
  // Four frames from 1000 to 1099 ms; after the off at 1100 ms the thread blocks on the switch
  // until the script ends.
  EXPECT_EQ(recorder_.frames().size(), 4u);
  // The three waits between the four frames; none in the 59 s switched off.
  EXPECT_EQ(clock_.timeouts(), 3);
}

}  // namespace
}  // namespace orvelle
