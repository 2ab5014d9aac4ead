#include "audio/audio_thread.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/analysis.h"
#include "audio/audio_io.h"
#include "audio/demo_levels.h"
#include "core/app_state.h"
#include "core/worker_threads.h"
#include "platform/shell.h"
#include "util/thread_name.h"

namespace orvelle {

Result<> start_audio_thread(platform::App& app, platform::AudioHostFactory make_host) {
  auto workers = app.state<WorkerThreads>();
  if (!workers) return std::unexpected(workers.error());
  auto state = app.state<AppState>();
  if (!state) return std::unexpected(state.error());
  const bool demo = app.context().run_mode == platform::RunMode::Demo;
  const bool print_levels = std::getenv("ORVELLE_AUDIO_DEBUG") != nullptr;

  auto [sender, receiver] = make_channel<bool>();
  // A weak handle: the thread must not keep the application alive; a frame emitted after it
  // is gone is dropped.
  AudioIo io{.emit =
                 [app = std::weak_ptr<platform::App>(app.handle())](AudioFrame frame) {
                   if (auto alive = app.lock()) (void)emit_audio(*alive, frame);
                 },
             .log = log_to_stderr};
  auto started = (*workers)->start(
      std::string(kAudioWorker),
      [demo, print_levels, receiver = std::move(receiver), make_host = std::move(make_host),
       io = std::move(io)]() mutable {
        name_this_thread("audio");
        if (demo) {
          run_demo_levels(std::move(receiver), std::move(io));
        } else {
          run_analysis(std::move(receiver), make_host, std::move(io), print_levels);
        }
      },
      // Without its sender the thread's wait ends at once, and the thread with it.
      [state = *state] { state->audio_control.set(std::nullopt); });
  if (!started) return started;
  (*state)->audio_control.set(std::move(sender));
  return {};
}

}  // namespace orvelle
