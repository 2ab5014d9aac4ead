// The program's entry: an update start finishes the update and hands over to the installed
// program; any other start runs Orvelle.
#pragma once

#include <filesystem>
#include <functional>

#include "platform/context.h"

namespace orvelle {

// `build_context` is this build's own; tests give others.
int program_main(int argc, char** argv, const std::function<platform::Context()>& build_context);

// The new program of an update, `self` (an update download), started as `--update <target>`:
// waits for the running instance to end, replaces `target` with itself, removes its download,
// then becomes the program at `target` (started with no arguments, as at login). Returns only
// when that program cannot be started.
int finish_update(const std::filesystem::path& self, const std::filesystem::path& target);

}  // namespace orvelle
