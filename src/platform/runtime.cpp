#include "platform/runtime.h"

#include <atomic>
#include <utility>

#include "platform/task_guard.h"
#include "util/thread_name.h"

namespace orvelle::platform {

struct Runtime::Worker {
  // Shared with the thread so that it can still mark itself finished while its Worker is
  // being torn down from inside the task (the last owner of the runtime may be a task).
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

namespace {

void join_or_release(std::jthread& thread) {
  if (!thread.joinable()) return;
  // A task that drops the last reference to the runtime's owner destroys the runtime on its
  // own thread; joining itself would throw, so that one thread is let go instead.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

Runtime::Runtime() = default;

Runtime::~Runtime() {
  // Tasks may spawn more tasks while we wait, so keep collecting until nothing is left.
  for (;;) {
    std::list<std::unique_ptr<Worker>> running;
    {
      std::lock_guard lock(mutex_);
      if (workers_.empty()) break;
      running.swap(workers_);
    }
    for (auto& worker : running)
      join_or_release(worker->thread);
  }
}

void Runtime::spawn(Task task) {
  auto worker = std::make_unique<Worker>();
  worker->thread = std::jthread([task = std::move(task), finished = worker->finished]() mutable {
    name_this_thread("task");
    run_guarded(task, TaskThread::Worker);
    // Whatever the task captured goes now, not when the thread object is reaped.
    task = nullptr;
    finished->store(true, std::memory_order_release);
  });
  std::lock_guard lock(mutex_);
  reap_finished();
  workers_.push_back(std::move(worker));
}

void Runtime::reap_finished() {
  std::erase_if(workers_, [](const std::unique_ptr<Worker>& worker) {
    if (!worker->finished->load(std::memory_order_acquire)) return false;
    join_or_release(worker->thread);
    return true;
  });
}

}  // namespace orvelle::platform
