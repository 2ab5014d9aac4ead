// The GTK main thread as a place to send work: tasks posted from any thread run on it, in the
// order each thread posted them, from the GLib default main context (dispatched by gtk_main).
// Once closed, posting fails and the tasks still queued are dropped; a query whose task is
// dropped answers with an error instead of leaving its caller waiting.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "util/result.h"

namespace orvelle::platform::gtk {

class MainThread {
 public:
  using Task = std::function<void()>;

  // The calling thread becomes the main thread.
  MainThread();
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool is_current() const { return std::this_thread::get_id() == thread_; }

  // Any thread; always queued, even on the main thread.
  Result<> post(Task task);
  // At once on the main thread, otherwise posted.
  Result<> run(Task task) {
    if (!is_current()) return post(std::move(task));
    task();
    return {};
  }

  // Runs `ask` on the main thread and waits for its answer (at once on the main thread).
  template <class T>
  Result<T> query(std::function<Result<T>()> ask) {
    if (is_current()) return ask();
    auto pending = std::make_shared<PendingAnswer<T>>();
    auto answer = pending->promise.get_future();
    auto posted = post([pending, ask = std::move(ask)] { pending->give(ask()); });
    if (!posted) return std::unexpected(posted.error());
    return answer.get();
  }

  // Main thread: refuses later posts and drops the queued tasks.
  void close();
  bool closed() const;

 private:
  template <class T>
  struct PendingAnswer {
    std::promise<Result<T>> promise;
    bool given = false;
    void give(Result<T> value) {
      promise.set_value(std::move(value));
      given = true;
    }
    ~PendingAnswer() {
      if (!given) promise.set_value(fail("the event loop ended before it could answer"));
    }
  };

  struct Queue;
  static int dispatch(void* data);

  const std::thread::id thread_ = std::this_thread::get_id();
  std::shared_ptr<Queue> queue_;
};

}  // namespace orvelle::platform::gtk
