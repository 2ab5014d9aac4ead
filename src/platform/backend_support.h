// What the shell's backends share and the program never calls: the main thread's task queue
// (platform/main_queue.h), the checked event (platform/checked_event.h), the page calls
// (platform/invoke.h), and how a backend's shortcuts reach the main thread. Backends include
// it; subsystem code includes only the port headers. It sits above the shell's port: the
// shell's own lifecycle (platform/shell.cpp) needs only the headers below it.
#pragma once

#include <functional>
#include <utility>

#include "platform/checked_event.h"
#include "platform/invoke.h"
#include "platform/main_queue.h"
#include "platform/shell.h"
#include "platform/shortcuts.h"
#include "util/result.h"

namespace orvelle::platform {

// How a backend's global-shortcut service carries a registration over to `app`'s main thread:
// at once there, else posted while the caller waits; an error once the loop has ended.
inline GlobalShortcuts::MainThreadCall main_thread_call(App& app) {
  return [&app](std::function<Result<>()> job) -> Result<> {
    auto answer = app.run_on_main_and_wait(std::move(job));
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  };
}

}  // namespace orvelle::platform
