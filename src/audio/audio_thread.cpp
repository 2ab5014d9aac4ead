#include "audio/audio_thread.h"

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/analysis.h"
#include "audio/audio_io.h"
#include "audio/demo_levels.h"
#include "platform/shell.h"
#include "platform/task_guard.h"
#include "shell/app_state.h"

namespace orvelle {

Result<> AudioThread::start(platform::App& app, platform::AudioHostFactory make_host) {
  auto state = app.state<AppState>();
  if (!state) return std::unexpected(state.error());
  const bool demo = std::getenv("ORVELLE_DEMO") != nullptr;
  const bool print_levels = std::getenv("ORVELLE_AUDIO_DEBUG") != nullptr;

  auto [sender, receiver] = make_channel<bool>();
  // A weak handle: the thread must not keep the application alive; a frame emitted after it
  // is gone is dropped.
  AudioIo io{.emit =
                 [app = std::weak_ptr<platform::App>(app.handle())](AudioFrame frame) {
                   if (auto alive = app.lock()) (void)emit_audio(*alive, frame);
                 },
             .log = log_to_stderr};
  auto body = [demo, print_levels, receiver = std::move(receiver), make_host = std::move(make_host),
               io = std::move(io)]() mutable {
    platform::run_guarded(
        [&] {
          if (demo) {
            run_demo_levels(std::move(receiver), std::move(io));
          } else {
            run_analysis(std::move(receiver), make_host, std::move(io), print_levels);
          }
        },
        platform::TaskThread::Worker);
  };

  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return fail("the audio thread is already running");
  try {
    thread_ = std::jthread(std::move(body));
  } catch (const std::system_error& error) {
    return fail(std::string("failed to spawn the audio thread: ") + error.what());
  }
  state_ = *state;
  state_->audio_control.set(std::move(sender));
  return {};
}

namespace {

// Audio threads whose owner went on the thread itself: the thread let the application go last,
// and the shell's registry with its owner went with it. Each has been told to end and does so
// at once; they are waited for when the process exits.
class EndingThreads {
 public:
  static EndingThreads& instance() {
    // Made first, so that it is still there while the threads below finish.
    steady_audio_clock();
    static EndingThreads threads;
    return threads;
  }
  void adopt(std::jthread thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

}  // namespace

void AudioThread::stop() {
  std::shared_ptr<AppState> state;
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    state = std::move(state_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  // Without its sender the thread's wait ends at once, and the thread with it. (A poisoned lock
  // here is a fatal fault, as everywhere on the main thread.)
  state->audio_control.set(std::nullopt);
  if (thread.get_id() == std::this_thread::get_id()) {
    EndingThreads::instance().adopt(std::move(thread));
    return;
  }
  thread.join();
}

Result<> start_audio_thread(platform::App& app, platform::AudioHostFactory make_host) {
  auto owner = app.state<AudioThread>();
  if (!owner) return std::unexpected(owner.error());
  return (*owner)->start(app, std::move(make_host));
}

}  // namespace orvelle
