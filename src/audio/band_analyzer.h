// Turns the newest 2048 samples of the ring into 32 band levels from 0 to 1: a periodic Hann
// window, a 2048-point forward FFT, logarithmically spaced bands from 35 Hz to 14 kHz with a
// tilt towards the treble, normalised against a slowly falling running peak, shaped and
// smoothed. All signal arithmetic is in 32-bit float.
#pragma once

#include <kiss_fftr.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_frame.h"
#include "audio/sample_ring.h"

namespace orvelle {

inline constexpr std::size_t kFftSize = 2048;
// Bins at or above half the sample rate are never used.
inline constexpr std::uint32_t kBinLimit = kFftSize / 2;
inline constexpr float kStartingPeak = -60.0f;

// A band sums the power of bins lo to hi - 1.
struct BandBins {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  bool operator==(const BandBins&) const = default;
};

// The lower edge of band `band` in Hz (band 32's is the upper edge of band 31).
float band_edge(std::size_t band);

// The bins of every band at `sample_rate`. Every band keeps a non-empty range within bins 1 to
// 1023: at rates of about 23.2 kHz and below (and at 0 Hz), where the top bands' edges reach
// half the rate, their lower bin is held at 1023.
std::array<BandBins, kBandCount> band_layout(std::uint32_t sample_rate);

// Where a band level in dB lands between the floor 42 dB below `peak` (0) and `peak` (1),
// shaped by the exponent 1.6; a NaN level lands at 0.
float band_target(float level, float peak);

// One smoothing step towards `target`: 0.6 of the way up, 0.18 of the way down.
float smooth_level(float smoothed, float target);

class BandAnalyzer {
 public:
  BandAnalyzer();
  BandAnalyzer(const BandAnalyzer&) = delete;
  BandAnalyzer& operator=(const BandAnalyzer&) = delete;

  // The next frame from the ring's newest samples, each clamped to ±1 (a non-finite one taken
  // as 0). Silent (every target 0) when the ring's count did not move since the previous frame
  // or the samples' RMS is below 1e-4.
  AudioFrame next_frame(const SampleRing& ring);

  // The running peak of the band levels in dB, as updated by the last frame.
  float peak() const { return peak_; }

 private:
  void relayout(std::uint32_t sample_rate);

  std::array<float, kFftSize> hann_{};
  std::array<float, kBandCount> tilt_{};  // dB added to each band
  std::vector<std::max_align_t> plan_storage_;
  kiss_fftr_cfg plan_ = nullptr;  // the real-input FFT plan, inside plan_storage_
  std::array<float, kFftSize> samples_{};
  std::array<float, kFftSize> windowed_{};
  std::array<kiss_fft_cpx, kBinLimit + 1> bins_{};

  std::uint32_t layout_rate_ = 0;
  std::array<BandBins, kBandCount> layout_{};

  float peak_ = kStartingPeak;
  std::array<float, kBandCount> smoothed_{};
  std::uint64_t prev_write_ = 0;
};

}  // namespace orvelle
