// What an update's program file says about itself without being run: whether it is a program
// this computer can start (an ELF executable of this machine's class, byte order and
// architecture), and the version its build wrote into it (an ELF note).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace orvelle::updates {

// The note every build of the program carries: owner kVersionNoteOwner, type kVersionNoteType,
// and the version text, NUL-padded to kVersionNoteSize bytes (a fixed size, so that a build's
// note can be rewritten in place).
inline constexpr char kVersionNoteSection[] = ".note.orvelle.version";
inline constexpr char kVersionNoteOwner[] = "Orvelle";
inline constexpr unsigned kVersionNoteType = 1;
inline constexpr unsigned kVersionNoteSize = 32;

// Fails, saying why, unless `bytes` are an executable this computer can start: ET_EXEC, or ET_DYN
// with an interpreter (a position-independent executable; a shared library has none), of this
// machine's class, byte order and architecture.
Result<> check_program_for_this_machine(std::span<const unsigned char> bytes);

// The version text of the program's note; none when the file has no such note.
std::optional<std::string> program_version(std::span<const unsigned char> bytes);

}  // namespace orvelle::updates
