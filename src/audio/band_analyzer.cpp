#include "audio/band_analyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace orvelle {

namespace {

constexpr float kPowerFloor = 1e-12f;
constexpr float kPeakFall = 0.08f;
constexpr float kRange = 42.0f;
constexpr float kShape = 1.6f;
constexpr float kAttack = 0.6f;
constexpr float kRelease = 0.18f;
constexpr float kSilence = 1e-4f;

// A float output can carry samples far outside ±1, and non-finite ones: a single burst of them
// would lift the running peak so far that every band read 0 for minutes. The analysis takes what
// a speaker could play: samples clamped to ±1, a non-finite one as silence.
float playable(float sample) {
  return std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
}

// The whole bins below `quotient`, limited to 0 ... kBinLimit (a NaN or negative quotient
// gives 0, an infinite one the limit).
std::uint32_t bins_below(float quotient) {
  if (!(quotient >= 0.0f)) return 0;
  if (quotient >= static_cast<float>(kBinLimit)) return kBinLimit;
  return static_cast<std::uint32_t>(quotient);
}

}  // namespace

float band_edge(std::size_t band) {
  return std::pow(400.0f, static_cast<float>(band) * (1.0f / 32.0f)) * 35.0f;
}

std::array<BandBins, kBandCount> band_layout(std::uint32_t sample_rate) {
  const float bin_width = static_cast<float>(sample_rate) * (1.0f / static_cast<float>(kFftSize));
  std::array<BandBins, kBandCount> layout{};
  for (std::size_t band = 0; band < kBandCount; ++band) {
    const std::uint32_t lo = std::clamp(bins_below(band_edge(band) / bin_width), 1u, kBinLimit - 1);
    const std::uint32_t hi =
        std::min(std::max(bins_below(band_edge(band + 1) / bin_width), lo + 1), kBinLimit);
    layout[band] = {lo, hi};
  }
  return layout;
}

float band_target(float level, float peak) {
  const float floor = peak - kRange;
  const float position = (level - floor) / kRange;
  // Written so that a NaN position lands at 0.
  const float limited = position > 0.0f ? std::min(position, 1.0f) : 0.0f;
  return std::pow(limited, kShape);
}

float smooth_level(float smoothed, float target) {
  const float rate = smoothed < target ? kAttack : kRelease;
  return smoothed + (target - smoothed) * rate;
}

BandAnalyzer::BandAnalyzer() {
  for (std::size_t i = 0; i < kFftSize; ++i) {
    hann_[i] = 0.5f - 0.5f * std::cos((static_cast<float>(i) * (2.0f * std::numbers::pi_v<float>)) *
                                      (1.0f / static_cast<float>(kFftSize)));
  }
  for (std::size_t band = 0; band < kBandCount; ++band) {
    const float centre = std::sqrt(band_edge(band) * band_edge(band + 1));
    tilt_[band] = 4.5f * std::log2(centre / 200.0f);
  }
  // The plan lives in memory of our own, so that making it cannot fail halfway.
  std::size_t plan_bytes = 0;
  kiss_fftr_alloc(kFftSize, 0, nullptr, &plan_bytes);
  plan_storage_.resize(plan_bytes / sizeof(std::max_align_t) + 1);
  plan_bytes = plan_storage_.size() * sizeof(std::max_align_t);
  plan_ = kiss_fftr_alloc(kFftSize, 0, plan_storage_.data(), &plan_bytes);
}

void BandAnalyzer::relayout(std::uint32_t sample_rate) {
  if (sample_rate == layout_rate_ && layout_[0].hi != 0) return;
  layout_ = band_layout(sample_rate);
  layout_rate_ = sample_rate;
}

AudioFrame BandAnalyzer::next_frame(const SampleRing& ring) {
  constexpr std::uint64_t capacity = SampleRing::kCapacity;
  const std::uint64_t write = ring.write.load(std::memory_order_acquire);
  for (std::size_t j = 0; j < kFftSize; ++j) {
    samples_[j] = playable(
        ring.data[(write + capacity - kFftSize + j) % capacity].load(std::memory_order_relaxed));
  }
  const bool stale = write == prev_write_;
  prev_write_ = write;
  relayout(ring.sample_rate.load(std::memory_order_relaxed));

  float squares = 0.0f;
  for (float x : samples_)
    squares += x * x;
  const float rms = std::sqrt(squares * (1.0f / static_cast<float>(kFftSize)));
  const bool silent = stale || rms < kSilence;

  for (std::size_t j = 0; j < kFftSize; ++j)
    windowed_[j] = samples_[j] * hann_[j];
  kiss_fftr(plan_, windowed_.data(), bins_.data());

  std::array<float, kBandCount> levels{};
  float frame_max = std::numeric_limits<float>::lowest();
  for (std::size_t band = 0; band < kBandCount; ++band) {
    const auto [lo, hi] = layout_[band];
    float power = -0.0f;
    for (std::uint32_t k = lo; k < hi; ++k)
      power += bins_[k].r * bins_[k].r + bins_[k].i * bins_[k].i;
    levels[band] =
        10.0f * std::log10(power / static_cast<float>(hi - lo) + kPowerFloor) + tilt_[band];
    // Only finite levels count towards the peak: an infinite one would pin it for good.
    if (std::isfinite(levels[band])) frame_max = std::max(frame_max, levels[band]);
  }

  if (frame_max > peak_) {
    peak_ = frame_max;
  } else {
    peak_ -= kPeakFall;
  }

  for (std::size_t band = 0; band < kBandCount; ++band) {
    const float target = silent ? 0.0f : band_target(levels[band], peak_);
    smoothed_[band] = smooth_level(smoothed_[band], target);
  }
  return frame_from_bands(smoothed_);
}

}  // namespace orvelle
