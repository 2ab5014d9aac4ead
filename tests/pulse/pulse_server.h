// A private PulseAudio server for the tests: its own folder, its own socket (which this process
// is pointed to through PULSE_SERVER), no other client of the machine's sound. Ended with the
// object, and with this process should it die first.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scoped_env.h"
#include "util/result.h"

namespace orvelle::testing {

// The channels of a sink or a stream in the server's names, in order ("front-left", "lfe", ...).
using ChannelMap = std::vector<std::string>;

// How a null sink runs: its channels, and its sample format ("float32le"; empty: the server's
// default).
struct SinkShape {
  ChannelMap channel_map{"front-left", "front-right"};
  std::string format;
};

class PulseServer {
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit PulseServer(Key) {}
  // Starts the server and waits until it is ready.
  static Result<std::unique_ptr<PulseServer>> start();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // A null sink at 48000 Hz shaped as `shape`, with `description` as its friendly name; its
  // module index.
  Result<std::string> add_null_sink(const std::string& name, const std::string& description,
                                    const SinkShape& shape = {});
  Result<> set_default_sink(const std::string& name);
  Result<> unload_module(const std::string& index);
  // Plays a sine of `hz` at half amplitude into `sink` for a minute.
  Result<> play_tone(const std::string& sink, float hz);
  // Plays `samples` (interleaved 32-bit float at 48000 Hz in the channels of `channel_map`) into
  // `sink` once, in place of what played before.
  Result<> play_samples(const std::string& sink, const ChannelMap& channel_map,
                        const std::vector<float>& samples);

  // Ends what play_tone or play_samples plays.
  void stop_playing();

  // Stops the server's process where it is (SIGSTOP) and lets it go on (SIGCONT): a server that
  // hangs.
  void freeze();
  void thaw();

  // Ends the server (as a crash or a logout would); the tone player goes with it.
  void stop();
  // Starts it again on the same socket, without sinks.
  Result<> restart();

 private:
  Result<> launch();
  Result<std::string> pactl(std::vector<std::string> args);

  TempDir root_;
  ScopedEnv env_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> player_;
};

}  // namespace orvelle::testing
