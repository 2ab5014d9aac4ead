// Gives the calling thread a name that the system's thread lists show (top -H, /proc/PID/task),
// so that what each thread costs can be told apart.
#pragma once

#include <string_view>

namespace orvelle {

// Longer names are cut to the 15 characters the system keeps. A failure changes nothing.
void name_this_thread(std::string_view name);

}  // namespace orvelle
