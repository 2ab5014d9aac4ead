/*
 * Calls the task inside a try block: each failure is written to standard error, with the kind of
 * thread named, and only a poisoned lock on the main thread stops the process.
 */
#include "platform/task_guard.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "util/guarded.h"

namespace orvelle::platform {

namespace {

void report(TaskThread thread, const char* what) {
  const char* kind = thread == TaskThread::Main ? "main-thread" : "background";
  // Example line: "orvelle: a background task failed: <message>", ending with a newline.
  const std::string line = std::string("orvelle: a ") + kind + " task failed: " + what + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void run_guarded(const std::function<void()>& task, TaskThread thread) {
  try {
    task();
  } catch (const LockPoisoned& error) {
    report(thread, error.what());
    // On a worker thread, a poisoned lock is only reported, and run_guarded returns normally.
    if (thread == TaskThread::Main) std::abort();
  } catch (const std::exception& error) {
    report(thread, error.what());
  } catch (...) {
    report(thread, "unknown error");
  }
}

}  // namespace orvelle::platform
