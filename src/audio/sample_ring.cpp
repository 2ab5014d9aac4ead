#include "audio/sample_ring.h"

namespace orvelle {

void push_packet(SampleRing& ring, std::span<const float> interleaved, std::uint16_t channels) {
  const std::size_t count = channels;
  if (count == 0) return;
  const float divisor = static_cast<float>(count);
  // Only this writer changes the count, so it can be carried between samples.
  std::uint64_t n = ring.write.load(std::memory_order_relaxed);
  for (std::size_t frame = 0; frame + count <= interleaved.size(); frame += count) {
    float sum = -0.0f;
    for (std::size_t channel = 0; channel < count; ++channel)
      sum += interleaved[frame + channel];
    ring.data[n % SampleRing::kCapacity].store(sum / divisor, std::memory_order_relaxed);
    ++n;
    ring.write.store(n, std::memory_order_release);
  }
}

}  // namespace orvelle
