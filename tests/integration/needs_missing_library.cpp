// A signed update that cannot start: version 0.2.0 by its note, but it needs a library the
// computer does not have (built without a run path, and its library never installed), so the
// loader ends it with exit code 127 before main.
#include "updates/version_note.h"

ORVELLE_VERSION_NOTE("0.2.0");

int orvelle_missing_library_function();

int main() {
  return orvelle_missing_library_function();
}
