// The main thread's task queue, and the one way a thread waits for an answer another thread
// gives. The shell's lifecycle (platform/shell.cpp) runs on them, and so do its backends.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "util/result.h"

namespace orvelle::platform {

// ---- Waiting for an answer ----

// One answer that a thread waits for and another thread gives. The giving side is a copyable
// handle that tasks and callbacks carry; when its last copy goes unanswered (a task dropped with
// the event loop, a dialog destroyed with it), the waiter gets `if_dropped` instead of waiting
// for ever. The first answer counts.
template <class T>
class AnswerSlot {
 public:
  static std::pair<AnswerSlot, std::future<T>> make(T if_dropped) {
    AnswerSlot slot;
    slot.state_ = std::make_shared<State>(std::move(if_dropped));
    auto answer = slot.state_->promise.get_future();
    return {std::move(slot), std::move(answer)};
  }

  void give(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->unanswered) return;
    state_->unanswered.reset();
    state_->promise.set_value(std::move(value));
  }

 private:
  struct State {
    explicit State(T if_dropped) : unanswered(std::move(if_dropped)) {}
    ~State() {
      if (unanswered) promise.set_value(std::move(*unanswered));
    }
    std::mutex mutex;
    std::promise<T> promise;
    std::optional<T> unanswered;  // the answer should nobody give one; none once given
  };
  std::shared_ptr<State> state_;
};

// ---- The main thread's queue ----

// Tasks for the main thread, posted from any thread and run there in the order each thread
// posted them. Once closed, posting fails and the queued tasks are dropped, which answers every
// waiter among them with an error. The backend's loop is told through `wake` (on the posting
// thread, outside the lock) when tasks wait and no drain is pending; it then calls drain() on
// the main thread until that reports nothing more. `wake` must not reach the application: the
// queue may outlive it for a moment.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Task = std::function<void()>;
  using Wake = std::function<void(const std::shared_ptr<MainQueue>& queue)>;

  // The calling thread becomes the main thread.
  static std::shared_ptr<MainQueue> make(Wake wake);
  MainQueue(Key, Wake wake) : wake_(std::move(wake)) {}
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue();

  bool is_current() const { return std::this_thread::get_id() == thread_; }

  // Any thread; always queued, even on the main thread.
  Result<> post(Task task);
  // At once on the main thread, otherwise posted.
  Result<> run(Task task);
  // Any thread: runs `task` on the main thread and waits until it has run (at once on the main
  // thread). An error when the loop ends with the task still queued, or when the task throws.
  Result<> run_and_wait(const Task& task);

  struct Drained {
    std::size_t ran = 0;
    bool more = false;  // tasks are still queued: call drain() again (no wake comes for them)
  };
  // Main thread: runs the tasks queued now, not those they post meanwhile, so that a busy worker
  // cannot starve the loop's other sources. A task that throws is reported on standard error.
  Drained drain();

  // Refuses later posts and drops the queued tasks.
  void close();
  bool closed() const;
  // Any thread: how many tasks wait to run.
  std::size_t queued() const;

 private:
  const std::thread::id thread_ = std::this_thread::get_id();
  const Wake wake_;
  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  bool closed_ = false;
  bool wake_pending_ = false;  // woken, and the loop has not yet drained everything
};

}  // namespace orvelle::platform
