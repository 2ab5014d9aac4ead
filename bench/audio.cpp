// The music reaction's hot paths: one analysis frame (copy, window, FFT, bands, smoothing and
// the JSON text), the data callback for one 10 ms stereo packet, and one demo frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/audio_frame.h"
#include "audio/band_analyzer.h"
#include "audio/demo_levels.h"
#include "audio/sample_ring.h"

namespace orvelle {
namespace {

// Music-like stereo: a few tones and some noise.
std::vector<float> stereo_music(std::size_t frames, std::uint32_t rate) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> samples;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const auto value = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 60 * t) +
                                          0.2 * std::sin(2 * std::numbers::pi * 440 * t) +
                                          0.1 * std::sin(2 * std::numbers::pi * 3500 * t)) +
                       noise(random);
    samples.push_back(value);
    samples.push_back(value * 0.9f);
  }
  return samples;
}

void BM_AnalysisFrame(benchmark::State& state) {
  SampleRing ring;
  const auto music = stereo_music(48000, 48000);
  BandAnalyzer analyzer;
  std::size_t offset = 0;
  for (auto _ : state) {
    // What the capture adds between two frames (33 ms), so that no frame is stale.
    state.PauseTiming();
    push_packet(ring, std::span(music).subspan(offset, 1584 * 2), 2);
    offset = (offset + 1584 * 2) % (music.size() - 1584 * 2);
    state.ResumeTiming();
    AudioFrame frame = analyzer.next_frame(ring);
    std::string json = audio_frame_json(frame);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_AnalysisFrame);

void BM_DataCallbackStereoPacket(benchmark::State& state) {
  SampleRing ring;
  const auto packet = stereo_music(480, 48000);
  for (auto _ : state) {
    push_packet(ring, packet, 2);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_DataCallbackStereoPacket);

void BM_DemoFrame(benchmark::State& state) {
  float t = 0;
  for (auto _ : state) {
    AudioFrame frame = demo_frame(t += 0.033f);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_DemoFrame);

}  // namespace
}  // namespace orvelle

BENCHMARK_MAIN();
