// The analysis thread: follows the audio switch, keeps a loopback capture of the default output
// device running while switched on (retrying a failed start every 5 s, restarting it when the
// default device changes or its stream has ended), and emits a frame of band levels about every
// 33 ms while a capture exists; one frame of zeros when switching off stops a capture.
//
// Threads: everything runs on the audio thread, which shares only the sample ring with the
// current capture's thread. It never touches the AppState.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_io.h"
#include "audio/band_analyzer.h"
#include "audio/capture.h"
#include "platform/audio_host.h"
#include "util/channel.h"

namespace orvelle {

inline constexpr auto kFramePeriod = std::chrono::milliseconds(33);
inline constexpr auto kRetryPeriod = std::chrono::seconds(5);
inline constexpr auto kIdlePeriod = std::chrono::seconds(3600);
// Frames between two checks of the default device (and two level diagnostics).
inline constexpr std::uint64_t kDeviceCheckFrames = 30;

// The analysis thread's state and one pass of its loop.
class Analysis {
 public:
  // `host` is where captures come from; without one every start fails with its error text.
  // `retry_period` is how long a start failure waits for the next attempt.
  Analysis(Receiver<bool> switch_values, Result<std::unique_ptr<platform::AudioHost>> host,
           AudioIo io, bool print_levels, Clock::duration retry_period = kRetryPeriod);

  // Waits for the switch until the next frame is due (or the retry or idle period is over),
  // then does what the switch and the capture call for. False once the switch channel has
  // closed: the capture is dropped then and the thread is to end.
  bool pass();

 private:
  Clock::time_point deadline() const;
  // Takes a value received on the switch channel; false when it has closed.
  bool take(Received<bool> received);
  Result<LoopbackCapture> start();
  enum class DeviceCheck { current, outdated, unanswered };
  // Whether the capture is to be replaced: its stream has ended, or the default output device
  // is another one now; unanswered when the sound system did not say.
  DeviceCheck check_capture();
  void compute_and_emit();

  Receiver<bool> switch_values_;
  std::unique_ptr<platform::AudioHost> host_;
  std::string no_host_text_;
  AudioIo io_;
  bool print_levels_;
  Clock::duration retry_period_;
  std::shared_ptr<SampleRing> ring_ = std::make_shared<SampleRing>();
  BandAnalyzer analyzer_;
  bool switched_on_ = false;
  std::optional<LoopbackCapture> capture_;
  std::optional<std::string> last_error_;
  bool told_unanswered_ = false;  // since the last check the sound system answered
  Clock::time_point next_tick_;
  std::uint64_t frame_count_ = 0;
};

// The thread body: runs until every sender of the switch channel is gone. `print_levels`
// writes the levels every 30th frame (ORVELLE_AUDIO_DEBUG).
void run_analysis(Receiver<bool> switch_values, const platform::AudioHostFactory& make_host,
                  AudioIo io, bool print_levels, Clock::duration retry_period = kRetryPeriod);

}  // namespace orvelle
