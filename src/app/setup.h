// The set-up hook: runs once on the main thread when the event loop is ready and the hidden
// window "main" exists, and turns the freshly built shell into the running program.
#pragma once

#include <filesystem>
#include <string>

#include "app/backends.h"
#include "util/result.h"

namespace orvelle {

namespace platform {
class App;
}

inline constexpr char kFirstRunTitle[] = "Orvelle is ready";
inline constexpr char kFirstRunText[] =
    "Orvelle is running in the system tray. If you don't see its icon, click ^ next to the "
    "clock.\n\nPlay music in Spotify, a browser, or any media app, and it appears on your "
    "desktop.";
inline constexpr char kFirstRunLoginSentence[] =
    " Orvelle also opens when you sign in; turn that off with Open at Login in its menu.";

// True when some component of the path is exactly "target": a build output folder, from which
// the program must not register itself to start at login.
bool inside_target_folder(const std::filesystem::path& executable);

// The folder this program was built in (CMake's binary folder). A program run from there is
// not registered to start at login either: the entry would point into a checkout that moves,
// gets rebuilt or deleted; only an installed program registers itself.
std::filesystem::path build_output_folder();

// True when `path` lies inside `folder` (at any depth), once both are resolved to their real
// locations.
bool inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

Result<> setup_app(platform::App& app, const Backends& backends);

}  // namespace orvelle
