#include "platform/linux/gtk/main_thread.h"

#include <glib.h>

#include "platform/linux/gtk/c_handles.h"
#include "platform/task_guard.h"

namespace orvelle::platform::gtk {

struct MainThread::Queue {
  std::mutex mutex;
  std::deque<Task> tasks;
  bool closed = false;
  bool wake_pending = false;  // an idle source that will drain the queue is attached
};

MainThread::MainThread() : queue_(std::make_shared<Queue>()) {}

MainThread::~MainThread() {
  std::deque<Task> dropped;  // released outside the lock
  std::lock_guard lock(queue_->mutex);
  queue_->closed = true;
  dropped.swap(queue_->tasks);
}

Result<> MainThread::post(Task task) {
  bool wake;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return fail("the event loop has ended");
    queue_->tasks.push_back(std::move(task));
    wake = !std::exchange(queue_->wake_pending, true);
  }
  if (wake) {
    // One idle source drains the whole queue, so tasks run in the order they were queued
    // whatever order GLib would give separate sources.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &MainThread::dispatch,
                          give_user_data(std::shared_ptr<Queue>(queue_)),
                          destroy_user_data<std::shared_ptr<Queue>>);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  return {};
}

int MainThread::dispatch(void* data) {
  auto& queue = **static_cast<std::shared_ptr<Queue>*>(data);
  // Only what is queued now: tasks posted meanwhile wait for the next dispatch, so a busy
  // worker cannot starve input and drawing.
  std::size_t budget;
  {
    std::lock_guard lock(queue.mutex);
    budget = queue.tasks.size();
  }
  for (; budget > 0; --budget) {
    Task task;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.closed || queue.tasks.empty()) break;
      task = std::move(queue.tasks.front());
      queue.tasks.pop_front();
    }
    run_guarded(task, TaskThread::Main);
  }
  std::lock_guard lock(queue.mutex);
  if (queue.closed || queue.tasks.empty()) {
    queue.wake_pending = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void MainThread::close() {
  std::deque<Task> dropped;  // their destructors may answer waiting queries: outside the lock
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->tasks);
  }
}

bool MainThread::closed() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->closed;
}

}  // namespace orvelle::platform::gtk
