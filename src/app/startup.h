// Start-up: assembles the shell with its services and the AppState, builds the application
// configuration and the application, and runs the event loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/backends.h"
#include "platform/shell.h"

namespace orvelle {

inline constexpr int kStartupFailureExitCode = 101;
inline constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;

// A second start hands its arguments and working folder over; the running instance ignores
// them and changes nothing.
void on_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);

// The builder with the default settings in the AppState, the worker threads' owners, every
// service and the callbacks; the set-up hook gets `backends`.
platform::ShellBuilder assemble_shell(Backends backends = {});

// Runs `build` on a thread with an 8 MiB stack and waits for it. Fails when the thread cannot
// be started or `build` ends abnormally.
Result<platform::Context> build_on_config_thread(const std::function<platform::Context()>& build);

using BuildApp =
    std::function<Result<platform::AppHandle>(platform::ShellBuilder, platform::Context)>;

// The whole start-up against the given shell backend and `backends`. Returns the process's exit
// code: the event loop's, or 101 after a fatal start-up failure reported on standard error.
int run_orvelle(const BuildApp& build_app, const std::function<platform::Context()>& build_context,
                Backends backends = {});

}  // namespace orvelle
