#include "shell/worker_threads.h"

#include <ranges>
#include <system_error>
#include <utility>

#include "platform/task_guard.h"

namespace orvelle {

Result<> WorkerThreads::start(Body body, Stop stop) {
  std::jthread thread;
  try {
    thread = std::jthread([body = std::move(body)]() mutable {
      platform::run_guarded([&] { body(); }, platform::TaskThread::Worker);
    });
  } catch (const std::system_error& error) {
    return fail(std::string("unable to start a worker thread: ") + error.what());
  }
  std::lock_guard lock(mutex_);
  workers_.push_back({std::move(stop), std::move(thread)});
  return {};
}

void WorkerThreads::stop_all() {
  std::vector<Worker> stopping;
  {
    std::lock_guard lock(mutex_);
    stopping.swap(workers_);
  }
  for (auto& worker : stopping | std::views::reverse) {
    if (worker.stop) worker.stop();
    if (!worker.thread.joinable()) continue;
    if (worker.thread.get_id() == std::this_thread::get_id()) {
      // A worker that let the application go last runs this on its own thread, which ends
      // as soon as this returns (its stop step has run); it cannot wait for itself.
      worker.thread.detach();
    } else {
      worker.thread.join();
    }
  }
}

}  // namespace orvelle
