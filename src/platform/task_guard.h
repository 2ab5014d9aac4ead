// Runs a task so that no failure unwinds past it (into GLib, or out of a thread): the failure is
// written on standard error. A poisoned lock met on the main thread ends the process, since
// the state it guards can no longer be trusted by the handlers that follow.
#pragma once

#include <functional>

namespace orvelle::platform {

enum class TaskThread { Main, Worker };

void run_guarded(const std::function<void()>& task, TaskThread thread);

}  // namespace orvelle::platform
