// The audio capture library over PulseAudio (and PipeWire's PulseAudio server): the default
// output device is the server's default sink, its friendly name the sink's description, its mix
// format the sink's rate and channels, captured as 32-bit float from the sink's monitor source.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/linux/pulse/pulse_handles.h"
#include "platform/audio_host.h"

namespace orvelle::platform {

namespace pulse {
namespace {

using Clock = std::chrono::steady_clock;

// How long one request to the server (a query, or opening a capture stream) may take before it
// counts as failed. The audio thread reads the switch only between requests: a server that hangs
// (stopped, or stuck) must not keep it from honouring a switch for longer than about this.
constexpr auto kRequestTimeout = std::chrono::seconds(1);
// Capture fragments of 10 ms, the period a system mixer typically runs at: the server's own
// default for recording streams is seconds long, which would leave the analysis a stale window.
constexpr pa_usec_t kFragmentUsec = 10'000;
constexpr char kClientName[] = "Orvelle";

std::string backend_error(int error) {
  return std::string(kBackendErrorPrefix) + pa_strerror(error);
}

// A failure of the server, in the capture library's texts: a sink or source that went away is
// the device-gone failure.
std::string failure_text(int error) {
  if (error == PA_ERR_NOENTITY || error == PA_ERR_KILLED) return kDeviceGoneText;
  return backend_error(error);
}

struct SinkInfo {
  std::string description;
  std::string monitor_source;
  pa_sample_spec spec{};
  pa_channel_map channel_map{};
};

// One connection for the device queries, driven by this thread while it waits for an answer;
// made again when it broke (a server that went away or restarted).
class QueryConnection {
 public:
  Result<std::optional<std::string>> default_sink_name() {
    struct Answer {
      bool done = false;
      std::optional<std::string> sink;
    } answer;
    auto ran = ask(
        [&](pa_context* context) {
          return pa_context_get_server_info(
              context,
              [](pa_context*, const pa_server_info* info, void* data) {
                auto* answer = static_cast<Answer*>(data);
                if (info && info->default_sink_name && *info->default_sink_name) {
                  answer->sink = info->default_sink_name;
                }
                answer->done = true;
              },
              &answer);
        },
        [&] { return answer.done; });
    if (!ran) return std::unexpected(ran.error());
    return answer.sink;
  }

  Result<SinkInfo> sink(const std::string& name) {
    struct Answer {
      bool done = false;
      int error = 0;
      std::optional<SinkInfo> sink;
    } answer;
    auto ran = ask(
        [&](pa_context* context) {
          return pa_context_get_sink_info_by_name(
              context, name.c_str(),
              [](pa_context* context, const pa_sink_info* info, int eol, void* data) {
                auto* answer = static_cast<Answer*>(data);
                if (eol < 0) {
                  answer->error = pa_context_errno(context);
                } else if (info && !answer->sink) {
                  answer->sink = SinkInfo{
                      .description = info->description ? info->description : info->name,
                      .monitor_source = info->monitor_source_name ? info->monitor_source_name : "",
                      .spec = info->sample_spec,
                      .channel_map = info->channel_map};
                }
                if (eol != 0) answer->done = true;
              },
              &answer);
        },
        [&] { return answer.done; });
    if (!ran) return std::unexpected(ran.error());
    // A sink that went away between the questions is a device that disappeared.
    if (answer.error != 0 || !answer.sink) return fail(failure_text(answer.error));
    return std::move(*answer.sink);
  }

 private:
  using Start = std::function<pa_operation*(pa_context*)>;

  // Runs one operation to its end, connecting first when needed; all of it within one
  // request's time. Nothing is asked twice: a server that does not answer costs one timeout.
  Result<> ask(const Start& start, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kRequestTimeout;
    auto context = connected(deadline);
    if (!context) return std::unexpected(context.error());
    OperationPtr operation(start(*context));
    if (!operation) return broken(pa_context_errno(*context));
    auto ran = run_until(done, deadline);
    // An operation left running must not call back into the caller's answer later.
    if (!ran) pa_operation_cancel(operation.get());
    return ran;
  }

  Result<pa_context*> connected(Clock::time_point deadline) {
    // What arrived since the last request is read first, without waiting: a server that went
    // away (or restarted) has closed the connection, and a new one is made rather than the
    // request lost in the old one.
    if (context_ && pa_mainloop_iterate(loop_.get(), 0, nullptr) < 0) context_.reset();
    if (context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY) {
      return context_.get();
    }
    context_.reset();
    if (!loop_) loop_.reset(pa_mainloop_new());
    if (!loop_) return fail(backend_error(PA_ERR_INTERNAL));
    context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), kClientName));
    if (!context_) return fail(backend_error(PA_ERR_INTERNAL));
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return broken(pa_context_errno(context_.get()));
    }
    auto ran = run_until([&] { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; },
                         deadline);
    if (!ran) return std::unexpected(ran.error());
    return context_.get();
  }

  // Drives the loop until `done`, the connection fails or `deadline`.
  Result<> run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
        return broken(pa_context_errno(context_.get()));
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return broken(PA_ERR_TIMEOUT);
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left.count())) < 0 ||
          pa_mainloop_poll(loop_.get()) < 0 || pa_mainloop_dispatch(loop_.get()) < 0) {
        return broken(PA_ERR_INTERNAL);
      }
    }
    return {};
  }

  // The connection is of no further use: the next question makes a new one.
  std::unexpected<Error> broken(int error) {
    context_.reset();
    return fail(error == PA_ERR_TIMEOUT ? kNoAnswerText : backend_error(error));
  }

  MainloopPtr loop_;
  ContextPtr context_;  // after the loop: released before it
};

// A loopback capture: its own connection and stream on a threaded loop, whose thread is the
// capture thread. Every callback runs on it with the loop's lock held.
class PulseStream final : public AudioStream {
  struct Key {
    explicit Key() = default;
  };

 public:
  PulseStream(Key, DataCallback on_data, ErrorCallback on_error)
      : AudioStream(std::move(on_data), std::move(on_error)) {}

  ~PulseStream() override {
    // The capture thread ends first, so no callback meets the handles while they go.
    if (loop_) pa_threaded_mainloop_stop(loop_.get());
  }

  static Result<std::unique_ptr<AudioStream>> open(const std::string& source,
                                                   const pa_sample_spec& spec,
                                                   const pa_channel_map& channel_map,
                                                   DataCallback on_data, ErrorCallback on_error) {
    auto stream = std::make_unique<PulseStream>(Key{}, std::move(on_data), std::move(on_error));
    stream->loop_.reset(pa_threaded_mainloop_new());
    if (!stream->loop_) return fail(backend_error(PA_ERR_INTERNAL));
    // The connection is begun before the loop's thread exists, so that everything made here is
    // in place before that thread first runs.
    if (auto begun = stream->begin_connection(); !begun) return std::unexpected(begun.error());
    if (pa_threaded_mainloop_start(stream->loop_.get()) < 0) {
      return fail(backend_error(PA_ERR_INTERNAL));
    }
    pa_threaded_mainloop_lock(stream->loop_.get());
    auto connected = stream->connect_locked(source, spec, channel_map);
    pa_threaded_mainloop_unlock(stream->loop_.get());
    if (!connected) return std::unexpected(connected.error());
    return stream;
  }

 private:
  Result<> start_capture_thread() override {
    pa_threaded_mainloop_lock(loop_.get());
    Result<> started;
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      started = fail(kStreamEndedText);
    } else if (OperationPtr uncork{pa_stream_cork(stream_.get(), 0, nullptr, nullptr)}; !uncork) {
      started = fail(failure_text(pa_context_errno(context_.get())));
    }
    pa_threaded_mainloop_unlock(loop_.get());
    return started;
  }

  Result<> begin_connection() {
    context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), kClientName));
    if (!context_) return fail(backend_error(PA_ERR_INTERNAL));
    pa_context_set_state_callback(context_.get(), on_context_state, this);
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(backend_error(pa_context_errno(context_.get())));
    }
    return {};
  }

  // Waits for the connection, then opens the stream on `source`.
  Result<> connect_locked(const std::string& source, const pa_sample_spec& spec,
                          const pa_channel_map& channel_map) {
    Deadline deadline(*this);
    while (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
        return fail(backend_error(pa_context_errno(context_.get())));
      }
      if (deadline.passed()) return fail(backend_error(PA_ERR_TIMEOUT));
      pa_threaded_mainloop_wait(loop_.get());
    }

    stream_.reset(pa_stream_new(context_.get(), "Loopback", &spec, &channel_map));
    if (!stream_) return fail(kStreamConfigUnsupportedText);
    pa_stream_set_state_callback(stream_.get(), on_stream_state, this);
    pa_stream_set_read_callback(stream_.get(), on_read, this);
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    buffer.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    buffer.tlength = buffer.prebuf = buffer.minreq = static_cast<std::uint32_t>(-1);
    // Corked until played; never moved elsewhere, so that a sink that goes away ends the capture
    // as an unplugged device does.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_.get(), source.c_str(), &buffer, flags) < 0) {
      return fail(failure_text(pa_context_errno(context_.get())));
    }
    while (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) {
        return fail(failure_text(pa_context_errno(context_.get())));
      }
      if (deadline.passed()) return fail(backend_error(PA_ERR_TIMEOUT));
      pa_threaded_mainloop_wait(loop_.get());
    }
    running_ = true;
    return {};
  }

  // A timer on the loop that wakes the waiting opener when the server takes too long.
  class Deadline {
   public:
    explicit Deadline(PulseStream& stream) : stream_(stream) {
      const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(kRequestTimeout);
      event_ = pa_context_rttime_new(stream.context_.get(),
                                     pa_rtclock_now() + static_cast<pa_usec_t>(usec.count()),
                                     on_time, this);
    }
    ~Deadline() {
      if (event_) pa_threaded_mainloop_get_api(stream_.loop_.get())->time_free(event_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // Without a timer the wait cannot be bounded: give up rather than risk hanging.
    bool passed() const { return passed_ || !event_; }

   private:
    static void on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
      auto* self = static_cast<Deadline*>(data);
      self->passed_ = true;
      pa_threaded_mainloop_signal(self->stream_.loop_.get(), 0);
    }
    PulseStream& stream_;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;  // under the loop's lock
  };

  static void on_context_state(pa_context* context, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    // The server went away (or dropped this client) while capturing.
    if (self->running_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      self->end_with_error(backend_error(pa_context_errno(context)));
    }
    pa_threaded_mainloop_signal(self->loop_.get(), 0);
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (self->running_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      self->end_with_error(failure_text(pa_context_errno(pa_stream_get_context(stream))));
    }
    pa_threaded_mainloop_signal(self->loop_.get(), 0);
  }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    for (;;) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &bytes, &size) < 0) {
        self->end_with_error(failure_text(pa_context_errno(pa_stream_get_context(stream))));
        return;
      }
      if (size == 0) return;
      // No bytes with a size is a hole in the recording: nothing to hand on, but it is dropped.
      if (bytes) self->deliver_bytes(bytes, size);
      pa_stream_drop(stream);
    }
  }

  void deliver_bytes(const void* bytes, std::size_t size) {
    const std::size_t count = size / sizeof(float);
    if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
      deliver({static_cast<const float*>(bytes), count});
      return;
    }
    unaligned_.resize(count);
    std::memcpy(unaligned_.data(), bytes, count * sizeof(float));
    deliver(unaligned_);
  }

  ThreadedMainloopPtr loop_;
  ContextPtr context_;            // after the loop: released before it
  StreamPtr stream_;              // after the context: released before it
  bool running_ = false;          // set once open; under the loop's lock
  std::vector<float> unaligned_;  // capture thread only
};

class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(QueryConnection& queries, std::string sink)
      : queries_(queries), sink_(std::move(sink)) {}

  // The sink's name: unique on the server, and what the same output is called again after the
  // server restarted.
  Result<std::string> id() override { return sink_; }

  Result<std::string> name() override {
    auto sink = queries_.sink(sink_);
    if (!sink) return std::unexpected(sink.error());
    return std::move(sink->description);
  }

  Result<StreamFormat> default_output_format() override {
    auto sink = queries_.sink(sink_);
    if (!sink) return std::unexpected(sink.error());
    // The server converts whatever the sink runs at into the float samples asked for.
    return StreamFormat{.channels = sink->spec.channels,
                        .sample_rate = sink->spec.rate,
                        .sample_format = SampleFormat::F32};
  }

  Result<std::unique_ptr<AudioStream>> build_loopback_stream(std::uint16_t channels,
                                                             std::uint32_t sample_rate,
                                                             DataCallback on_data,
                                                             ErrorCallback on_error) override {
    const pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32NE,
                              .rate = sample_rate,
                              .channels = static_cast<std::uint8_t>(channels)};
    if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return fail(kStreamConfigUnsupportedText);
    }
    auto sink = queries_.sink(sink_);
    if (!sink) return std::unexpected(sink.error());
    if (sink->monitor_source.empty()) return fail(kDeviceGoneText);
    // Recorded in the sink's own channels, so that the server neither remixes them (4.0 would
    // fold its rear pair into one) nor refuses a count it has no standard layout for (7.1).
    pa_channel_map channel_map = sink->channel_map;
    if (channel_map.channels != channels) {
      pa_channel_map_init_extend(&channel_map, channels, PA_CHANNEL_MAP_DEFAULT);
    }
    return PulseStream::open(sink->monitor_source, spec, channel_map, std::move(on_data),
                             std::move(on_error));
  }

 private:
  QueryConnection& queries_;
  const std::string sink_;
};

class PulseHost final : public AudioHost {
 public:
  Result<std::unique_ptr<AudioDevice>> default_output_device() override {
    auto sink = queries_.default_sink_name();
    // A server that does not answer may well be there with the same default: not "none".
    if (!sink && sink.error().message == kNoAnswerText) return std::unexpected(sink.error());
    if (!sink || !*sink) return nullptr;
    return std::make_unique<PulseDevice>(queries_, std::move(**sink));
  }

 private:
  QueryConnection queries_;
};

}  // namespace
}  // namespace pulse

Result<std::unique_ptr<AudioHost>> make_audio_host() {
  return std::make_unique<pulse::PulseHost>();
}

}  // namespace orvelle::platform
