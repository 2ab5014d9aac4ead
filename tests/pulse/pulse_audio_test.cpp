// The PulseAudio audio host against a private PulseAudio server: the host contract, and what
// only a real server does (channel layouts, going away and coming back, hanging).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <utility>

#include "audio/capture.h"
#include "platform/audio_host.h"
#include "pulse/pulse_server.h"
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
  int sinks_added = 0;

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
    expect_ok(add_sink("orvelle_output_" + std::to_string(++sinks_added), description));
  }
  void break_stream() { server->stop(); }
};

}  // namespace

namespace testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Pulse, AudioHostContract, ::testing::Types<PulseDriver>);
}

namespace {

using testing::AudioRecorder;

// A retry period short enough that no test waits out the real one.
constexpr auto kTestRetryPeriod = std::chrono::milliseconds(100);

// Holds the audio thread in its next emission while closed. Once `close` has returned, the
// thread is held there: what the test does until `open` is done before the analysis looks at
// the sound system again (a device check comes only after an emission).
class EmissionGate {
 public:
  AudioIo io(AudioIo inner) {
    inner.emit = [this, emit = std::move(inner.emit)](AudioFrame frame) {
      {
        std::unique_lock lock(mutex_);
        held_ = !open_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        held_ = false;
      }
      emit(std::move(frame));
    };
    return inner;
  }
  // Closes the gate and waits until the audio thread is held in it; false if it never comes.
  bool close() {
    std::unique_lock lock(mutex_);
    open_ = false;
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool held_ = false;
};

class PulseOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ready = driver_.set_up();
    ASSERT_TRUE(ready.has_value()) << ready.error().message;
  }
  void TearDown() override {
    gate_.open();  // a failed test may have left the audio thread held
    stop_analysis();
  }

  // The analysis thread on the real clock over hosts of `make_host`, frames and lines going to
  // `io` (the recorder's when empty), switched on.
  void start_analysis(platform::AudioHostFactory make_host = platform::make_audio_host,
                      AudioIo io = {}) {
    if (!io.emit) io = recorder_.io();
    auto [sender, receiver] = make_channel<bool>();
    switch_ = std::move(sender);
    analysis_ = std::jthread([receiver = std::move(receiver), make_host = std::move(make_host),
                              io = std::move(io)]() mutable {
      run_analysis(std::move(receiver), make_host, std::move(io), false, kTestRetryPeriod);
    });
    switch_->send(true);
  }
  void stop_analysis() {
    switch_.reset();
    analysis_ = {};
  }

  // Waits until the last frame has the tone's band lit.
  bool wait_until_lit() {
    const std::size_t band = testing::band_of(testing::kToneHz);
    return recorder_.wait_until([&](const auto& frames, const auto&) {
      return !frames.empty() && frames.back().frame.bands[band] > 0.5f;
    });
  }

  // Waits until a frame emitted after the `start`-th "[audio] capture started" line has the
  // tone's band lit: the music of that capture, not a frame of an earlier one.
  bool wait_until_lit_after_start(std::size_t start) {
    const std::size_t band = testing::band_of(testing::kToneHz);
    return recorder_.wait_until([&](const auto& frames, const auto& lines) {
      std::size_t starts = 0;
      const auto started = std::ranges::find_if(lines, [&](const auto& line) {
        return line.text == "[audio] capture started" && ++starts == start;
      });
      return started != lines.end() && !frames.empty() && frames.back().at > started->at &&
             frames.back().frame.bands[band] > 0.5f;
    });
  }

  // Waits until the capture has reported its stream broken.
  bool wait_for_stream_error() {
    return recorder_.wait_until([](const auto&, const auto& lines) {
      return std::ranges::any_of(lines, [](const auto& line) {
        return testing::starts_with(line.text, "[audio] stream error: ");
      });
    });
  }

  PulseDriver driver_;
  AudioRecorder recorder_;
  EmissionGate gate_;
  std::optional<Sender<bool>> switch_;
  std::jthread analysis_;
};

bool is_zero_frame(const AudioFrame& frame) {
  return std::ranges::all_of(frame.bands, [](float band) { return band == 0.0f; }) &&
         frame.bass == 0.0f && frame.mid == 0.0f && frame.treble == 0.0f;
}

TEST_F(PulseOnly, WithoutAServerThereIsNoOutputDevice) {
  auto host = platform::make_audio_host();
  ASSERT_TRUE(host.has_value());
  ASSERT_NE((*host)->default_output_device().value_or(nullptr), nullptr);
  driver_.server->stop();
  auto none = (*host)->default_output_device();
  ASSERT_TRUE(none.has_value()) << "no server is no device, not one that does not answer: "
                                << none.error().message;
  EXPECT_EQ(*none, nullptr);
  auto capture = start_capture(**host, std::make_shared<SampleRing>(), recorder_.io().log);
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error().message, "no output device");
}

// pactl warns on standard error of a configuration line its version does not know: the module
// index the server's helper reads from it is a number all the same.
TEST_F(PulseOnly, AToolsWarningIsNoPartOfWhatIsRead) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "client.conf", "autospawn = no\nunknown-here = 1\n");
  testing::ScopedEnv env;
  env.set("PULSE_CLIENTCONFIG", (dir.path() / "client.conf").string());
  const auto index = driver_.server->add_null_sink("warned", "Warned");
  ASSERT_TRUE(index.has_value()) << index.error().message;
  EXPECT_FALSE(index->empty());
  EXPECT_EQ(index->find_first_not_of("0123456789"), std::string::npos) << *index;
  expect_ok(driver_.server->unload_module(*index));
}

TEST_F(PulseOnly, SinkWithoutAnotherLeavesNoDefault) {
  auto host = platform::make_audio_host();
  ASSERT_TRUE(host.has_value());
  driver_.remove_default_device();
  EXPECT_EQ((*host)->default_output_device().value_or(nullptr), nullptr);
}

TEST_F(PulseOnly, StreamOfAnUnsupportedShapeIsRefused) {
  auto host = platform::make_audio_host();
  ASSERT_TRUE(host.has_value());
  auto device = (*host)->default_output_device().value_or(nullptr);
  ASSERT_NE(device, nullptr);
  for (auto [channels, rate] :
       {std::pair<std::uint16_t, std::uint32_t>{0, 48000}, {2, 0}, {300, 48000}}) {
    auto stream = device->build_loopback_stream(channels, rate, {}, {});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().message, platform::kStreamConfigUnsupportedText);
  }
}

// A ring filled by a stream's data callback as the capture fills it, with the loudest mono
// sample it received and how many were loud.
class RingRecord {
 public:
  platform::DataCallback data(std::uint16_t channels) {
    return [this, channels](std::span<const float> samples) {
      const std::uint64_t before = ring_.write.load();

      push_packet(ring_, samples, channels);
      std::lock_guard lock(mutex_);
      for (auto n = before; n < ring_.write.load(); ++n) {
        const float magnitude = std::abs(ring_.data[n % SampleRing::kCapacity].load());
        loudest_ = std::max(loudest_, magnitude);
        if (magnitude > kLoud) ++loud_;
      }
      changed_.notify_all();
    };
  }
  bool wait_for_loud(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return loud_ >= count; });
  }
  float loudest() const {
    std::lock_guard lock(mutex_);
    return loudest_;
  }

 private:
  static constexpr float kLoud = 0.01f;
  SampleRing ring_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  float loudest_ = 0;
  std::uint64_t loud_ = 0;
};

// `seconds` of a sine of `hz` at `amplitude` on channel `toned` of `channels`, the others silent.
std::vector<float> tone_on_channel(std::size_t channels, std::size_t toned, float hz,
                                   float amplitude, int seconds) {
  constexpr int kRate = 48000;
  std::vector<float> samples(channels * kRate * seconds);
  for (std::size_t frame = 0; frame < samples.size() / channels; ++frame) {
    samples[frame * channels + toned] =
        amplitude * static_cast<float>(
                        std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / kRate));
  }
  return samples;
}

// Each output is recorded in its own channels, whatever their number and order: a tone on one
// channel reaches the ring as the plain average over all of them, not remixed by the server.
TEST_F(PulseOnly, RingHoldsThePlainAverageOfTheSinksOwnChannels) {
  struct Case {
    const char* what;
    testing::ChannelMap map;
    std::size_t toned;  // the channel that carries the tone
  };
  const Case cases[] = {
      {"mono", {"mono"}, 0},
      {"stereo", {"front-left", "front-right"}, 1},
      {"quadraphonic 4.0", {"front-left", "front-right", "rear-left", "rear-right"}, 2},
      {"5.1", {"front-left", "front-right", "front-center", "lfe", "rear-left", "rear-right"}, 3},
      {"7.1",
       {"front-left", "front-right", "front-center", "lfe", "rear-left", "rear-right", "side-left",
        "side-right"},
       6},
  };
  constexpr float kAmplitude = 0.8f;
  auto host = platform::make_audio_host();
  ASSERT_TRUE(host.has_value());
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server moves a playing stream to a new default sink: the last case's tone must not
    // reach this one.
    driver_.server->stop_playing();
    const std::string sink = "layout_" + std::to_string(index++);
    auto added = driver_.server->add_null_sink(sink, c.what, {.channel_map = c.map});
    ASSERT_TRUE(added.has_value()) << added.error().message;
    expect_ok(driver_.server->set_default_sink(sink));
    auto device = (*host)->default_output_device().value_or(nullptr);
    ASSERT_NE(device, nullptr);
    auto format = device->default_output_format();
    ASSERT_TRUE(format.has_value()) << format.error().message;
    ASSERT_EQ(format->channels, c.map.size());

    RingRecord record;
    auto stream = device->build_loopback_stream(format->channels, format->sample_rate,
                                                record.data(format->channels), {});
    if (!stream) {
      ADD_FAILURE() << stream.error().message;
      continue;
    }
    expect_ok((*stream)->play());
    expect_ok(driver_.server->play_samples(
        sink, c.map, tone_on_channel(c.map.size(), c.toned, testing::kToneHz, kAmplitude, 10)));
    // A tenth of a second of the tone: a 1 kHz sine at 48 kHz meets its crest every 48 samples.
    if (!record.wait_for_loud(4800)) {
      ADD_FAILURE() << "the tone never reached the ring";
      continue;
    }
    EXPECT_NEAR(record.loudest(), kAmplitude / static_cast<float>(c.map.size()),
                0.01f * kAmplitude);
  }
}

// A float output passes on whatever a player sends, also samples far outside ±1 and
// non-finite ones: after such a burst the music shows again at once, not after the minute that
// a peak lifted by the burst would take to fall back.
TEST_F(PulseOnly, MusicAfterABurstOutOfRangeOnAFloatOutputShowsAtOnce) {
  const testing::ChannelMap stereo{"front-left", "front-right"};
  auto added = driver_.server->add_null_sink("orvelle_float", "Float Output",
                                             {.channel_map = stereo, .format = "float32le"});
  ASSERT_TRUE(added.has_value()) << added.error().message;
  expect_ok(driver_.server->set_default_sink("orvelle_float"));
  // A tenth of a second of a constant million with infinities and NaNs among it, a fifth of a
  // second of the constant alone (no frequency near the tone's: it lights the lowest bands),
  // then the tone at half of full scale.
  constexpr std::size_t kRate = 48000;
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> samples(2 * kRate * 3 / 10, 1e6f);
  for (std::size_t i = 0; i < 2 * kRate / 10; i += 100)
    samples[i] = i % 200 == 0 ? std::numeric_limits<float>::quiet_NaN() : -inf;
  const auto tone = tone_on_channel(2, 0, testing::kToneHz, 0.5f, 10);
  for (std::size_t frame = 0; frame < tone.size() / 2; ++frame)
    samples.insert(samples.end(), 2, tone[frame * 2]);

  start_analysis();
  ASSERT_TRUE(recorder_.wait_until([](const auto& frames, const auto& lines) {
    return testing::contains(lines, "[audio] capture started") && !frames.empty();
  }));
  expect_ok(driver_.server->play_samples("orvelle_float", stereo, samples));
  const std::size_t band = testing::band_of(testing::kToneHz);
  // The burst lit the lowest band; once it has faded from there, the tone shows.
  EXPECT_TRUE(recorder_.wait_until([&](const auto& frames, const auto&) {
    const auto burst =
        std::ranges::find_if(frames, [](const auto& frame) { return frame.frame.bands[0] > 0.5f; });
    return burst != frames.end() && frames.back().frame.bands[0] < 0.1f &&
           frames.back().frame.bands[band] > 0.5f;
  })) << audio_frame_json(recorder_.frames().back().frame);
}

// The server goes away and comes back: the analysis reports the broken stream once, finds no
// device, and captures again once the server has a default sink again.
TEST_F(PulseOnly, AnalysisComesBackWithARestartedServer) {
  driver_.play_tone(testing::kToneHz);
  start_analysis(platform::make_audio_host, gate_.io(recorder_.io()));
  ASSERT_TRUE(wait_until_lit());

  // Held while the server goes: a device check in the moment before the stream learns of it
  // would drop the capture unreported.
  ASSERT_TRUE(gate_.close());
  driver_.server->stop();
  ASSERT_TRUE(wait_for_stream_error());
  gate_.open();
  ASSERT_TRUE(recorder_.wait_until([](const auto&, const auto& lines) {
    return testing::contains(lines, "[audio] capture unavailable: no output device");
  }));
  expect_ok(driver_.server->restart());
  expect_ok(driver_.add_sink("orvelle_test", testing::kContractDevice));
  driver_.play_tone(testing::kToneHz);
  EXPECT_TRUE(wait_until_lit_after_start(2));
  stop_analysis();

  const auto texts = recorder_.texts();
  EXPECT_EQ(std::ranges::count_if(texts,
                                  [](const auto& text) {
                                    return testing::starts_with(text, "[audio] stream error: ");
                                  }),
            1);
  EXPECT_EQ(std::ranges::count(texts, "[audio] capture started"), 2);
}

// The server restarts and is back with the same output before the analysis checks the device
// again: the name is the same, but the capture's stream has ended, so it is replaced all the
// same and the music shows again.
TEST_F(PulseOnly, RestartUnderTheSameOutputNameReplacesTheEndedCapture) {
  driver_.play_tone(testing::kToneHz);
  start_analysis(platform::make_audio_host, gate_.io(recorder_.io()));
  ASSERT_TRUE(wait_until_lit());

  ASSERT_TRUE(gate_.close());
  driver_.server->stop();
  ASSERT_TRUE(wait_for_stream_error());
  expect_ok(driver_.server->restart());
  expect_ok(driver_.add_sink("orvelle_test", testing::kContractDevice));
  driver_.play_tone(testing::kToneHz);
  gate_.open();
  // The held frame was computed from the ended capture's tone: only a frame of the new
  // capture shows that the music is back.
  EXPECT_TRUE(wait_until_lit_after_start(2));
  stop_analysis();

  const auto texts = recorder_.texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "[audio] capture started");
  EXPECT_TRUE(testing::starts_with(texts[1], "[audio] stream error: ")) << texts[1];
  EXPECT_EQ(texts[2], "[audio] output device changed, restarting capture");
  EXPECT_EQ(texts[3], "[audio] capture started");
}

// The real host, with an action that runs (once) on the audio thread when it next asks for the
// default output device: what the action does happens while the analysis waits on the server.
class QueryHook {
 public:
  void arm(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    action_ = std::move(action);
  }
  platform::AudioHostFactory host_factory() {
    return [this]() -> Result<std::unique_ptr<platform::AudioHost>> {
      auto real = platform::make_audio_host();
      if (!real) return real;
      return std::make_unique<Host>(*this, std::move(*real));
    };
  }

 private:
  class Host final : public platform::AudioHost {
   public:
    Host(QueryHook& hook, std::unique_ptr<platform::AudioHost> real)
        : hook_(hook), real_(std::move(real)) {}
    Result<std::unique_ptr<platform::AudioDevice>> default_output_device() override {
      hook_.run();
      return real_->default_output_device();
    }

   private:
    QueryHook& hook_;
    std::unique_ptr<platform::AudioHost> real_;
  };

  void run() {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      action = std::exchange(action_, nullptr);
    }
    if (action) action();
  }

  std::mutex mutex_;
  std::function<void()> action_;
};

// The server hangs (stopped with SIGSTOP) and the switch goes off while the device check waits
// for its answer: the check gives up, and the switch is honoured as such, with the zero frame
// of a stopped capture and no attempt at a new one.
TEST_F(PulseOnly, SwitchOffWhileAHungServerHoldsTheDeviceCheckSendsTheZeroFrame) {
  driver_.play_tone(testing::kToneHz);
  QueryHook hook;
  start_analysis(hook.host_factory());
  ASSERT_TRUE(wait_until_lit());

  // Armed now, the action runs at the next device check: nothing else asks while capturing.
  hook.arm([&] {
    driver_.server->freeze();
    switch_->send(false);
  });
  ASSERT_TRUE(recorder_.wait_until(
      [](const auto& frames, const auto&) { return is_zero_frame(frames.back().frame); }));
  stop_analysis();

  EXPECT_EQ(recorder_.texts(), std::vector<std::string>{"[audio] capture started"});
  // Once the tone showed, one zero frame, the last.
  const auto frames = recorder_.frames();
  const std::size_t band = testing::band_of(testing::kToneHz);
  const auto lit =
      std::ranges::find_if(frames, [&](const auto& f) { return f.frame.bands[band] > 0.5f; });
  EXPECT_EQ(std::count_if(lit, frames.end(), [](const auto& f) { return is_zero_frame(f.frame); }),
            1);
  EXPECT_TRUE(is_zero_frame(frames.back().frame));
}

constexpr char kStalledLine[] =
    "[audio] device check: the sound server did not answer, keeping the capture";

// The server stalls (stopped with SIGSTOP) for longer than a request may take while the switch
// stays on: no device changed, so the device check says the server did not answer, once, and
// keeps the capture, which records what plays again once the server goes on.
TEST_F(PulseOnly, AStalledServerLeavesTheCaptureAsItIs) {
  driver_.play_tone(testing::kToneHz);
  QueryHook hook;
  start_analysis(hook.host_factory());
  ASSERT_TRUE(wait_until_lit());

  hook.arm([&] { driver_.server->freeze(); });
  ASSERT_TRUE(recorder_.wait_until(
      [](const auto&, const auto& lines) { return testing::contains(lines, kStalledLine); }));
  driver_.server->thaw();
  // Silence, then the tone again: only a capture that still records shows both, in turn.
  const std::size_t band = testing::band_of(testing::kToneHz);
  const auto after_stall = [&](const std::function<bool(float)>& level) {
    return recorder_.wait_until([&](const auto& frames, const auto& lines) {
      const auto stalled =
          std::ranges::find_if(lines, [](const auto& line) { return line.text == kStalledLine; });
      return stalled != lines.end() && !frames.empty() && frames.back().at > stalled->at &&
             level(frames.back().frame.bands[band]);
    });
  };
  driver_.server->stop_playing();
  EXPECT_TRUE(after_stall([](float level) { return level < 0.1f; }));
  driver_.play_tone(testing::kToneHz);
  EXPECT_TRUE(after_stall([](float level) { return level > 0.5f; }));
  stop_analysis();

  EXPECT_EQ(recorder_.texts(), (std::vector<std::string>{"[audio] capture started", kStalledLine}));
}

// The host itself: a stalled server is a request that failed for want of an answer, not the
// absence of a device; once it goes on, its device is there again.
TEST_F(PulseOnly, AStalledServerIsNoAnswerNotNoDevice) {
  auto host = platform::make_audio_host();
  ASSERT_TRUE(host.has_value());
  auto device = (*host)->default_output_device().value_or(nullptr);
  ASSERT_NE(device, nullptr);
  driver_.server->freeze();
  auto unanswered = (*host)->default_output_device();
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().message, platform::kNoAnswerText);
  EXPECT_EQ(device->name().error().message, platform::kNoAnswerText);
  driver_.server->thaw();
  auto again = (*host)->default_output_device();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  ASSERT_NE(*again, nullptr);
  EXPECT_EQ((*again)->id().value_or("(failed)"), device->id().value_or("(none)"));
}

}  // namespace
}  // namespace orvelle
