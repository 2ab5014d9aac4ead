// For tests that make GTK widgets: GTK opened on the test's display.
#pragma once

#include <gtk/gtk.h>

namespace orvelle::testing {

// GTK on the test's display, once for the whole program; false when it found no display.
inline bool gtk_ready() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

}  // namespace orvelle::testing
