// The version note a build writes into its program file (see updates/elf.h), defined once per
// program by ORVELLE_VERSION_NOTE("x.y.z") in one of its source files that is always linked.
#pragma once

#include <cstdint>

#include "updates/elf.h"

namespace orvelle::updates {

struct VersionNote {
  std::uint32_t name_size;
  std::uint32_t text_size;
  std::uint32_t type;
  char owner[sizeof(kVersionNoteOwner)];
  char text[kVersionNoteSize];
};
static_assert(sizeof(kVersionNoteOwner) % 4 == 0 && kVersionNoteSize % 4 == 0,
              "note fields are padded to 4 bytes");

}  // namespace orvelle::updates

// `used` and `retain` keep the note in the program although nothing refers to it.
#define ORVELLE_VERSION_NOTE(version)                                                      \
  [[gnu::used, gnu::retain, gnu::section(".note.orvelle.version"),                         \
    gnu::aligned(4)]] const ::orvelle::updates::VersionNote orvelle_version_note = {       \
      sizeof(::orvelle::updates::kVersionNoteOwner), ::orvelle::updates::kVersionNoteSize, \
      ::orvelle::updates::kVersionNoteType, "Orvelle", version}
