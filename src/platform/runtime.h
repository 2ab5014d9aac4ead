// The asynchronous runtime. Each spawned task runs on a worker thread of its own, so a task that
// blocks (on the network, or on a dialog the user has not closed) never holds up another.
// block_on runs a task on the calling thread to completion.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvelle::platform {

class Runtime {
 public:
  using Task = std::function<void()>;
  Runtime();  // out of line: Worker is complete only in runtime.cpp
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // waits for the running tasks

  // Any thread; returns at once.
  void spawn(Task task);
  void block_on(const Task& task) { task(); }

 private:
  struct Worker;
  void reap_finished();  // under mutex_
  std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace orvelle::platform
