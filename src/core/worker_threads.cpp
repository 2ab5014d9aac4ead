#include "core/worker_threads.h"

#include <algorithm>
#include <ranges>
#include <system_error>
#include <utility>

#include "platform/task_guard.h"

namespace orvelle {

namespace {

// Worker threads whose owner went on the thread itself: the thread let the application go last,
// and the registry with the owner went with it. Each is told to end and does so at once, but it
// may still touch process-wide objects on its way out, so it is waited for when the process
// exits. Made on first use, after what such a thread uses, so it is destroyed before that.
class EndingThreads {
 public:
  static void adopt(std::jthread thread) {
    static EndingThreads threads;
    std::lock_guard lock(threads.mutex_);
    threads.threads_.push_back(std::move(thread));
  }

  ~EndingThreads() {
    std::vector<std::jthread> ending;
    {
      std::lock_guard lock(mutex_);
      ending.swap(threads_);
    }
    for (auto& thread : ending) {
      // The process may end on one of them, which cannot wait for itself; it is ending anyway.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

 private:
  EndingThreads() = default;
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

bool has_worker(const auto& workers, std::string_view name) {
  return std::ranges::find(workers, name, [](const auto& worker) {
           return std::string_view(worker.name);
         }) != std::ranges::end(workers);
}

}  // namespace

Result<> WorkerThreads::start(std::string name, Body body, Stop stop) {
  std::lock_guard lock(mutex_);
  if (has_worker(workers_, name)) {
    return fail(name + " is already running");
  }
  std::jthread thread;
  try {
    thread = std::jthread([body = std::move(body)]() mutable {
      platform::run_guarded([&] { body(); }, platform::TaskThread::Worker);
    });
  } catch (const std::system_error& error) {
    return fail("unable to start " + name + ": " + error.what());
  }
  workers_.push_back({std::move(name), std::move(stop), std::move(thread)});
  return {};
}

bool WorkerThreads::running(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return has_worker(workers_, name);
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
      // This thread let the application go last and cannot wait for itself.
      EndingThreads::adopt(std::move(worker.thread));
    } else {
      worker.thread.join();
    }
  }
}

}  // namespace orvelle
