// The program's worker threads, owned by the application: start-up keeps this object in the
// shell's state registry, so the threads end with the application. Ending one first runs its
// stop step, which takes away what the thread waits on so that it returns soon, then waits
// for it.
//
// Threads: start on the main thread; stop_all on any thread.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/result.h"

namespace orvelle {

class WorkerThreads {
 public:
  using Body = std::move_only_function<void()>;
  using Stop = std::move_only_function<void()>;

  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { stop_all(); }

  // Runs `body` on a thread of its own (default stack size); a failure that escapes it is
  // written on standard error and ends only that thread. Fails when no thread can be started.
  Result<> start(Body body, Stop stop);

  // Stops every thread started so far and waits for each; the later ones first.
  void stop_all();

 private:
  struct Worker {
    Stop stop;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::vector<Worker> workers_;
};

}  // namespace orvelle
