// The newest mono samples of the loopback capture, shared between the capture thread that
// writes them and the audio thread that reads them, without a lock: one writer, one reader.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvelle {

struct SampleRing {
  static constexpr std::size_t kCapacity = 8192;

  // Sample number n lives in slot n mod kCapacity. Slots are relaxed atomics (plain loads and
  // stores on the machine): the reader tolerates a slot being overwritten while it copies.
  std::array<std::atomic<float>, kCapacity> data{};
  // Samples ever written; only ever increased by one. The writer stores a slot before the new
  // count (release), the reader loads the count (acquire) before the slots below it.
  std::atomic<std::uint64_t> write{0};
  // Rate in Hz of the samples in the ring.
  std::atomic<std::uint32_t> sample_rate{48000};
};

// The capture's data callback: mixes each frame of `channels` interleaved values to one mono
// sample (their sum from negative zero, divided by the count) and appends it to the ring. A
// trailing partial frame is ignored. Allocates nothing, takes no lock.
void push_packet(SampleRing& ring, std::span<const float> interleaved, std::uint16_t channels);

}  // namespace orvelle
