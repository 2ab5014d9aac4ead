// The update flow: check the feed, ask, download, verify, hand over to the installer and end
// the program, with a dialog for every outcome the user should hear of.
//
// Threads: never the main thread, which shows the dialogs the flow waits on. A check from
// the tray runs as a task on the asynchronous runtime; the schedule runs one on its own
// thread. A check from the tray may overlap the schedule's, never another from the tray.
#pragma once

#include <string>

#include "platform/shell.h"

namespace orvelle::updates {

// One check from start to end; every failure is reported here (a dialog, or the line
// "[updates] check failed: {}" for a failed check that is not interactive). An update this
// program's file cannot be replaced by is reported instead of offered. On a successful
// hand-over it asks the app to exit with code 0. The check holds the app only weakly while it
// waits on the network, so it never keeps the program from ending; once the app is exiting or
// gone, its transfer ends at once, nothing is started and nothing is reported.
void check_for_updates(platform::AppHandle app, bool interactive);

// The question dialog; true only when "Install & Restart" was chosen.
bool ask_install_update(platform::App& app, std::string message);

// After a restart by an update whose replacement failed (the context's updater settings say
// why): the "Update failed" dialog, once, from a runtime task. Nothing after any other start.
void report_failed_update(platform::App& app);

// What the tray's "Check for Updates…" does: an interactive check as a runtime task, unless an
// interactive check of the app still runs (its dialogs included); then nothing.
void start_interactive_check(platform::App& app);

}  // namespace orvelle::updates
