/*
 * Simulates an audio system for tests. A shared Impl holds the default output device, an optional
 * test tone and counters under one mutex, and every host, device and stream made from the factory
 * shares it. Each stream runs a capture thread that takes queued commands, either a packet to
 * deliver or a failure text. Once play is requested, the thread also delivers a tone packet every
 * 10 ms while a tone is set and its device is still the default. The test-facing methods post
 * commands to the default device's streams under the system lock, then wait for every answer
 * outside it.
 */
#include "backends/sim/audio_host_sim.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>
#include <variant>

namespace orvelle::platform::sim {

namespace {

using Clock = std::chrono::steady_clock;
// The length of one tone packet; deliver_tone derives its frame count as rate / 100 to match.
constexpr auto kTonePacket = std::chrono::milliseconds(10);

struct Tone {
  float hz = 0;
  float amplitude = 0;
};

class SimStream;

// Shared by the system and by every SimDevice and SimStream made on it, so a device that is no
// longer the default lives on for them. The raw stream pointers stay valid because each stream
// removes itself under the system's mutex before it goes.
struct DeviceState {
  SimOutputDevice spec;
  std::string id;
  bool removed = false;             // under the system's mutex
  std::vector<SimStream*> streams;  // under the system's mutex
};

}  // namespace

struct SimAudioSystem::Impl {
  mutable std::mutex mutex;
  std::shared_ptr<DeviceState> default_device;
  std::optional<Tone> tone;
  std::size_t open_streams = 0;
  std::size_t device_queries = 0;
  std::size_t devices_made = 0;

  // Streams of a device that is no longer the default get no tone, even while one is set.
  std::optional<Tone> tone_for(const DeviceState& device) const {
    std::lock_guard lock(mutex);
    if (default_device.get() != &device) return std::nullopt;
    return tone;
  }
};

namespace {

// One packet to deliver, or a failure to report; `done` answers whether the packet reached the
// data callback.
struct Command {
  std::variant<std::vector<float>, std::string> what;
  // Set once: by run, or with false when the thread stops while the command is still queued.
  std::promise<bool> done;
};

class SimStream final : public AudioStream {
 public:
  SimStream(std::shared_ptr<SimAudioSystem::Impl> system, std::shared_ptr<DeviceState> device,
            std::uint16_t channels, std::uint32_t rate, DataCallback on_data,
            ErrorCallback on_error)
      : AudioStream(std::move(on_data), std::move(on_error)),
        system_(std::move(system)),
        device_(std::move(device)),
        channels_(channels),
        rate_(rate) {
    std::lock_guard lock(system_->mutex);
    device_->streams.push_back(this);
    ++system_->open_streams;
  }

  // The capture thread starts only once the object is complete.
  void launch() {
    thread_ = std::jthread([this](std::stop_token stop) { capture(stop); });
  }

  ~SimStream() override {
    {
      std::lock_guard lock(system_->mutex);
      // Leaving the device's list first, under the system lock, means no new post can reach this
      // stream once it starts to stop.
      std::erase(device_->streams, this);
      --system_->open_streams;
    }
    thread_.request_stop();
    wake_.notify_all();
    thread_ = {};  // joins: no callback runs after this
  }

  bool play_requested() const {
    std::lock_guard lock(mutex_);
    return play_requested_;
  }

  std::future<bool> post(std::variant<std::vector<float>, std::string> what) {
    Command command{std::move(what), {}};
    auto answer = command.done.get_future();
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    wake_.notify_all();
    return answer;
  }

 private:
  Result<> start_capture_thread() override {
    {
      std::lock_guard lock(mutex_);
      play_requested_ = true;
    }
    wake_.notify_all();
    return {};
  }

  void capture(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    auto next_packet = Clock::now() + kTonePacket;
    std::uint64_t tone_frame = 0;
    while (!stop.stop_requested()) {
      // Queued commands go before tone packets. Each runs with the lock released, so post can
      // queue more meanwhile, and it sees the play state as it was when the command was taken.
      if (!commands_.empty()) {
        Command command = std::move(commands_.front());
        commands_.pop_front();
        const bool playing = play_requested_;
        lock.unlock();
        command.done.set_value(run(command, playing));
        lock.lock();
        continue;
      }
      if (!play_requested_) {
        wake_.wait(lock, stop, [&] { return !commands_.empty() || play_requested_; });
        // On resuming, the next packet is 10 ms from now, so time spent idle brings no burst of
        // late packets.
        next_packet = Clock::now() + kTonePacket;
        continue;
      }
      // While playing, the device's clock runs: a packet of the tone every 10 ms.
      if (wake_.wait_until(lock, stop, next_packet, [&] { return !commands_.empty(); })) continue;
      // Adding to the deadline, not to now, keeps a steady 10 ms cadence however long delivery
      // takes.
      next_packet += kTonePacket;
      // The stream lock is released before tone_for takes the system lock, keeping the order
      // post_to_streams relies on: system lock, then stream lock.
      lock.unlock();
      if (auto tone = system_->tone_for(*device_)) deliver_tone(*tone, tone_frame);
      lock.lock();
    }
    // Dropped: whoever waits for a queued command learns it was not delivered.
    for (auto& command : commands_)
      command.done.set_value(false);
    commands_.clear();
  }

  bool run(Command& command, bool playing) {
    // A failure text ends the stream and answers false, since no packet reached the data callback.
    if (auto* text = std::get_if<std::string>(&command.what)) {
      end_with_error(std::move(*text));
      return false;
    }
    // A packet is dropped with false before play is requested or once the stream has ended.
    if (!playing || ended()) return false;
    deliver(std::get<std::vector<float>>(command.what));
    return true;
  }

  void deliver_tone(const Tone& tone, std::uint64_t& frame) {
    // At 48000 Hz this gives 480 frames. With 2 channels the packet holds 960 floats, each frame's
    // sample copied to both channels, and 0 channels counts as 1. The phase uses the running frame
    // count, so the sine continues across packets: at 440 Hz the second packet starts at frame
    // 480, phase 2π·4.4.
    const std::uint32_t frames = rate_ / 100;
    const std::uint16_t channels = std::max<std::uint16_t>(channels_, 1);
    packet_.resize(std::size_t{frames} * channels);
    for (std::uint32_t i = 0; i < frames; ++i, ++frame) {
      const double phase = 2 * std::numbers::pi * tone.hz * static_cast<double>(frame) / rate_;
      const auto value = static_cast<float>(tone.amplitude * std::sin(phase));
      std::fill_n(packet_.begin() + std::size_t{i} * channels, channels, value);
    }
    deliver(packet_);
  }

  const std::shared_ptr<SimAudioSystem::Impl> system_;
  const std::shared_ptr<DeviceState> device_;
  const std::uint16_t channels_;
  const std::uint32_t rate_;
  std::vector<float> packet_;  // capture thread only

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Command> commands_;
  bool play_requested_ = false;
  std::jthread thread_;  // last: it runs over everything above
};

class SimDevice final : public AudioDevice {
 public:
  SimDevice(std::shared_ptr<SimAudioSystem::Impl> system, std::shared_ptr<DeviceState> device)
      : system_(std::move(system)), device_(std::move(device)) {}

  Result<std::string> id() override {
    std::lock_guard lock(system_->mutex);
    // Only remove_default_device marks a device removed; a device replaced as default keeps
    // answering.
    if (device_->removed) return fail(kDeviceGoneText);
    return device_->id;
  }

  Result<std::string> name() override {
    std::lock_guard lock(system_->mutex);
    if (device_->removed) return fail(kDeviceGoneText);
    if (device_->spec.name_error) return fail(*device_->spec.name_error);
    return device_->spec.name;
  }

  Result<StreamFormat> default_output_format() override {
    std::lock_guard lock(system_->mutex);
    if (device_->removed) return fail(kDeviceGoneText);
    return device_->spec.format;
  }

  Result<std::unique_ptr<AudioStream>> build_loopback_stream(std::uint16_t channels,
                                                             std::uint32_t sample_rate,
                                                             DataCallback on_data,
                                                             ErrorCallback on_error) override {
    // The spec is copied under the system lock, and the stream is made after the lock is released,
    // because SimStream's constructor takes the same non-recursive mutex.
    std::optional<std::string> fails_at_start;
    {
      std::lock_guard lock(system_->mutex);
      if (device_->removed) return fail(kDeviceGoneText);
      if (device_->spec.build_error) return fail(*device_->spec.build_error);
      fails_at_start = device_->spec.fails_at_start;
    }
    auto stream = std::make_unique<SimStream>(system_, device_, channels, sample_rate,
                                              std::move(on_data), std::move(on_error));
    stream->launch();
    // The failure is handled on the stream's thread before the caller gets the stream.
    if (fails_at_start) stream->post(*fails_at_start).wait();
    return stream;
  }

 private:
  const std::shared_ptr<SimAudioSystem::Impl> system_;
  const std::shared_ptr<DeviceState> device_;
};

class SimHost final : public AudioHost {
 public:
  explicit SimHost(std::shared_ptr<SimAudioSystem::Impl> system) : system_(std::move(system)) {}

  Result<std::unique_ptr<AudioDevice>> default_output_device() override {
    std::lock_guard lock(system_->mutex);
    // Every call counts, even with no default device, and then the result is a null device rather
    // than a failure.
    ++system_->device_queries;
    if (!system_->default_device) return nullptr;
    return std::make_unique<SimDevice>(system_, system_->default_device);
  }

 private:
  const std::shared_ptr<SimAudioSystem::Impl> system_;
};

}  // namespace

SimAudioSystem::SimAudioSystem() : impl_(std::make_shared<Impl>()) {}
SimAudioSystem::~SimAudioSystem() = default;

AudioHostFactory SimAudioSystem::host_factory() const {
  // Every host shares this Impl, and the captured pointer keeps it alive past this object.
  return [system = impl_]() -> Result<std::unique_ptr<AudioHost>> {
    return std::make_unique<SimHost>(system);
  };
}

void SimAudioSystem::set_default_device(std::optional<SimOutputDevice> device) {
  std::lock_guard lock(impl_->mutex);
  // Each device given gets a fresh id: sim-output-1, sim-output-2 and so on. Clearing or replacing
  // the default does not mark the old device removed.
  impl_->default_device = device ? std::make_shared<DeviceState>(DeviceState{
                                       .spec = std::move(*device),
                                       .id = "sim-output-" + std::to_string(++impl_->devices_made)})
                                 : nullptr;
}

void SimAudioSystem::rename_default_device(std::string name) {
  std::lock_guard lock(impl_->mutex);
  // Devices already made see the new name, since they share the DeviceState.
  if (impl_->default_device) impl_->default_device->spec.name = std::move(name);
}

namespace {
// Posts `what` to every stream of `device` (under the system's lock) and returns the answers.
std::vector<std::future<bool>> post_to_streams(
    const DeviceState* device, const std::variant<std::vector<float>, std::string>& what,
    bool only_playing) {
  std::vector<std::future<bool>> answers;
  // Called under the system lock, which keeps each stream pointer alive while posting to it.
  if (!device) return answers;
  for (SimStream* stream : device->streams) {
    if (only_playing && !stream->play_requested()) continue;
    answers.push_back(stream->post(what));
  }
  return answers;
}

// Blocks on each answer in turn and counts the packets that reached a data callback.
std::size_t wait_all(std::vector<std::future<bool>>& answers) {
  return static_cast<std::size_t>(
      std::ranges::count_if(answers, [](std::future<bool>& answer) { return answer.get(); }));
}
}  // namespace

void SimAudioSystem::remove_default_device() {
  std::vector<std::future<bool>> answers;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->default_device) return;
    impl_->default_device->removed = true;
    answers = post_to_streams(impl_->default_device.get(), std::string(kDeviceGoneText), false);
    impl_->default_device = nullptr;
  }
  // The wait comes after the lock is released: a capture thread may need the system lock in
  // tone_for before it reaches the command, and waiting under the lock would deadlock.
  wait_all(answers);
}

std::size_t SimAudioSystem::play_packet(std::vector<float> samples) {
  std::vector<std::future<bool>> answers;
  {
    std::lock_guard lock(impl_->mutex);
    // Only streams whose play was requested get the packet, so the returned count covers those
    // that delivered it.
    answers = post_to_streams(impl_->default_device.get(), std::move(samples), true);
  }
  return wait_all(answers);
}

void SimAudioSystem::play_tone(float hz, float amplitude) {
  std::lock_guard lock(impl_->mutex);
  impl_->tone = Tone{hz, amplitude};
}

void SimAudioSystem::stop_tone() {
  std::lock_guard lock(impl_->mutex);
  impl_->tone.reset();
}

void SimAudioSystem::fail_streams(std::string text) {
  std::vector<std::future<bool>> answers;
  {
    std::lock_guard lock(impl_->mutex);
    answers = post_to_streams(impl_->default_device.get(), std::move(text), false);
  }
  wait_all(answers);
}

std::size_t SimAudioSystem::open_streams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_streams;
}

std::size_t SimAudioSystem::device_queries() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device_queries;
}

}  // namespace orvelle::platform::sim
