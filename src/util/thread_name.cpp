#include "util/thread_name.h"

#include <pthread.h>

#include <string>

namespace orvelle {

void name_this_thread(std::string_view name) {
  // The system refuses a name of 16 characters or more outright rather than cutting it.
  constexpr std::size_t kLongestName = 15;
  const std::string kept(name.substr(0, kLongestName));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace orvelle
