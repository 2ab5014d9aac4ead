// The program's worker threads, owned by the application: start-up keeps this object in the
// shell's state registry, so the threads end with the application. Each worker gives its body
// and its stop step, which takes away what the body waits on so that it returns soon. Ending a
// worker runs its stop step, then waits for its thread.
//
// Threads: start on the main thread; running and stop_all on any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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

  // Runs `body` on a thread of its own (default stack size) as the worker `name` (e.g. "the
  // media watcher"); a failure that escapes it is written on standard error and ends only that
  // thread. Fails when that worker already runs or no thread can be started.
  Result<> start(std::string name, Body body, Stop stop);

  // True from the start of the worker `name` until it is stopped.
  bool running(std::string_view name) const;

  // Stops every worker started so far and waits for each; the later ones first. When the last
  // handle on this object goes on one of its own threads, that thread is waited for when the
  // process exits: its stop step has run, and it ends as soon as it has let go.
  void stop_all();

 private:
  struct Worker {
    std::string name;
    Stop stop;
    std::jthread thread;
  };
  mutable std::mutex mutex_;
  std::vector<Worker> workers_;
};

}  // namespace orvelle
