#include "app/startup.h"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "app/page_commands.h"
#include "app/setup.h"
#include "config/context.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "core/worker_threads.h"
#include "desktop/run_events.h"
#include "desktop/shortcuts.h"

namespace orvelle {

namespace {

struct ConfigJob {
  const std::function<platform::Context()>* build;
  std::optional<platform::Context> context;
  std::string failure;
};

// Blocks of this size or more get a mapping of their own, given back to the system when freed.
constexpr int kOwnMappingBytes = 1024 * 1024;

void keep_large_blocks_apart() {
  // glibc raises the size from which a block gets a mapping of its own to the largest such block
  // freed so far, and the size from which it gives back the top of a heap to twice that (up to 32
  // and 64 MiB): after one huge message from a peer (megabytes of title) blocks of that size come
  // from the heaps, and stay with the process once freed. Once set, neither moves (the top of a
  // heap goes back from 128 KiB on, as at start), and every block of this size or more is mapped
  // on its own and unmapped when freed.
  (void)mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void* run_config_job(void* raw) {
  auto* job = static_cast<ConfigJob*>(raw);
  // Nothing may escape a thread: a failure is handed back as a value.
  try {
    job->context = (*job->build)();
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

void report_fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace

void on_second_instance(platform::App&, std::vector<std::string>, std::string) {}

platform::ShellBuilder assemble_shell(Backends backends) {
  platform::ShellBuilder builder;
  builder.state.manage(std::make_shared<AppState>(default_settings()));
  builder.state.manage(std::make_shared<WorkerThreads>());
  builder.single_instance = on_second_instance;
  builder.autostart = true;
  builder.updater = true;
  builder.dialogs = true;
  builder.global_shortcuts = handle_shortcut;
  builder.invoke_handler = invoke_handler;
  builder.setup = [backends = std::move(backends)](platform::App& app) {
    return setup_app(app, backends);
  };
  return builder;
}

Result<platform::Context> build_on_config_thread(const std::function<platform::Context()>& build) {
  ConfigJob job{.build = &build};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attributes, kConfigThreadStackBytes) == 0 &&
                       pthread_create(&thread, &attributes, run_config_job, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) {
    return fail("the application configuration failed during creation: " + job.failure);
  }
  return std::move(*job.context);
}

int run_orvelle(const BuildApp& build_app, const std::function<platform::Context()>& build_context,
                Backends backends) {
  keep_large_blocks_apart();
  auto context = build_on_config_thread(build_context);
  if (!context) {
    report_fatal(context.error().message);
    return kStartupFailureExitCode;
  }
  auto app = build_app(assemble_shell(std::move(backends)), std::move(*context));
  if (!app) {
    report_fatal("error while building Orvelle: " + app.error().message);
    return kStartupFailureExitCode;
  }
  const int code = (*app)->run(handle_run_event);
  // The workers end here, on this thread, while the application is still held here: none of
  // them lets it go last.
  if (auto workers = (*app)->state<WorkerThreads>()) (*workers)->stop_all();
  return code;
}

}  // namespace orvelle
