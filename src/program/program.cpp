#include "program/program.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/backends.h"
#include "app/startup.h"
#include "backends/linux/single_instance.h"
#include "config/context.h"
#include "media/session_source.h"
#include "platform/audio_host.h"
#include "platform/media_sessions.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/win32.h"
#include "updates/self_install.h"
#include "updates/version_note.h"
#include "util/diagnostic.h"

// What an update is checked against before it is started: the version of this build.
ORVELLE_VERSION_NOTE(ORVELLE_VERSION);

namespace orvelle {

int finish_update(const std::filesystem::path& self, const std::filesystem::path& target) {
  namespace instance = platform::linux_backend;
  // Only the program an update started, with the old one waiting on the other end, goes on.
  auto peer = updates::HandOverPeer::inherited();
  if (!peer) {
    write_diagnostic("[updates] " + self.string() +
                     " is an update download; only Orvelle starts it, to install it");
    return 1;
  }
  std::optional<std::filesystem::path> cache;
  if (auto folder = platform::user_cache_dir()) cache = std::move(*folder);
  if (auto checked = updates::check_update_target(self, target, cache); !checked) {
    peer->refuse(checked.error().message);
    return 1;
  }
  // Told that the old program ends no longer (a Quit came first): its folder goes with it.
  if (!peer->take()) return 0;
  peer.reset();

  const auto old_instance_ended = [] {
    return instance::wait_until_released(
        instance::runtime_dir(), instance::instance_name(kIdentifier), updates::kOldInstanceWait);
  };
  const Result<> installed = updates::install_self(self, target, old_instance_ended);
  if (!installed) {
    write_diagnostic("[updates] the update couldn't be installed: " + installed.error().message);
    // The program started below tells the user.
    ::setenv(updates::kFailedUpdateVariable, installed.error().message.c_str(), 1);
  }
  // The program at `target` runs now, new or (after a failure) old, from the path the
  // start-at-login entry names.
  const std::string path = target.string();
  char* const args[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), args);
  write_diagnostic("[updates] couldn't start " + path + ": " + std::strerror(errno));
  return 1;
}

int program_main(int argc, char** argv, const std::function<platform::Context()>& build_context) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // Only an update download finishes an update; any other start ignores `--update`.
  const auto self = platform::running_executable();
  if (self) {
    if (auto target = updates::update_target(args, *self)) return finish_update(*self, *target);
  }
  // Read once and removed before any thread starts, so that no program this one starts sees it.
  std::string failed_update;
  if (const char* failed = std::getenv(updates::kFailedUpdateVariable)) {
    failed_update = failed;
    ::unsetenv(updates::kFailedUpdateVariable);
  }
  return run_orvelle(
      platform::build_app,
      [&build_context, failed_update] {
        auto context = build_context();
        context.updater.failed_update = failed_update;
        return context;
      },
      Backends{.session_source = session_source_factory(platform::request_media_session_manager),
               .open_windowing = platform::open_windowing,
               .audio_host = platform::make_audio_host});
}

}  // namespace orvelle
