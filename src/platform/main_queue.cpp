/*
 * Any thread appends tasks under the mutex, and only the first post after a completed drain calls
 * the wake callback, so a burst of posts causes one wake. The main thread's drain takes tasks one
 * at a time, runs each outside the lock, and clears wake_pending_ only once nothing is left. close
 * drops the queued tasks, and their answer slots then reply to waiters with errors.
 */
#include "platform/main_queue.h"

#include "platform/task_guard.h"

namespace orvelle::platform {

// ---- The main thread's queue ----

std::shared_ptr<MainQueue> MainQueue::make(Wake wake) {
  return std::make_shared<MainQueue>(Key{}, std::move(wake));
}

MainQueue::~MainQueue() {
  close();
}

Result<> MainQueue::post(Task task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("the event loop has ended");
    tasks_.push_back(std::move(task));
    // exchange returns the old flag. Example: three posts before a drain give one wake.
    wake = !std::exchange(wake_pending_, true);
  }
  // Outside the lock, so the callback may call back into the queue without deadlocking on mutex_.
  if (wake && wake_) wake_(shared_from_this());
  return {};
}

Result<> MainQueue::run(Task task) {
  if (!is_current()) return post(std::move(task));
  task();
  return {};
}

Result<> MainQueue::run_and_wait(const Task& task) {
  if (is_current()) {
    task();
    return {};
  }
  // If the posted task is dropped unrun, the slot's last copy goes with it and the future gets
  // this error.
  auto [slot, answer] =
      AnswerSlot<Result<>>::make(fail("the event loop ended before it could answer"));
  auto posted = post([slot = std::move(slot), task] {
    try {
      task();
    } catch (...) {
      slot.give(fail("the task failed on the main thread"));
      throw;  // reported by the loop like any other failing task
    }
    slot.give({});
  });
  if (!posted) return posted;
  return answer.get();
}

MainQueue::Drained MainQueue::drain() {
  std::size_t budget;
  {
    std::lock_guard lock(mutex_);
    // The budget is fixed now, so tasks posted while draining wait for the next call.
    budget = tasks_.size();
  }
  Drained drained;
  for (; budget > 0; --budget) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    run_guarded(task, TaskThread::Main);
    ++drained.ran;
  }
  std::lock_guard lock(mutex_);
  drained.more = !closed_ && !tasks_.empty();
  // While tasks remain, the flag stays set and posts send no wake; the loop relies on `more`
  // instead.
  if (!drained.more) wake_pending_ = false;
  return drained;
}

void MainQueue::close() {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::deque<Task> dropped;  // their destructors may answer waiters: outside the lock
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(tasks_);
}

bool MainQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t MainQueue::queued() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace orvelle::platform
