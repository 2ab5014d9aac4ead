/*
 * Reads ELF bytes held in memory to decide whether an update file is a program this computer can
 * start, and to find the version note its build wrote. Each header, program header, section and
 * note is copied out through read_at, which checks bounds, so truncated or malformed input yields
 * none or a failure rather than a read past the buffer. "This machine" means the byte order and
 * architecture in the running process's own header, read once from /proc/self/exe. The word size
 * is the one this build was compiled for.
 */
#include "updates/elf.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace orvelle::updates {

namespace {

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);
using SectionHeader = ElfW(Shdr);
using NoteHeader = ElfW(Nhdr);

// A copy of the `T` at `offset`, when the bytes hold one there (ELF data need not be aligned
// in a buffer).
template <class T>
std::optional<T> read_at(std::span<const unsigned char> bytes, std::uint64_t offset) {
  // Testing offset against the size first keeps the subtraction from wrapping when the offset lies
  // past the end.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// This process's own ELF header: what "this machine" is, whatever it was built for.
const std::optional<Header>& own_header() {
  // A function-local static, so /proc/self/exe is opened and read once, and the first call
  // initialises it thread-safely; a failed read is remembered as none for the rest of the run.
  static const std::optional<Header> header = []() -> std::optional<Header> {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Header own;
    const bool read = ::pread(fd, &own, sizeof(own), 0) == static_cast<ssize_t>(sizeof(own));
    ::close(fd);
    if (!read) return std::nullopt;
    return own;
  }();
  return header;
}

std::optional<Header> elf_header(std::span<const unsigned char> bytes) {
  if (bytes.size() < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return std::nullopt;
  }
  // ElfW selects the header layout for this build's word size, so a file of the other class is
  // refused here, before its bytes are read with the wrong layout.
  if (bytes[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return std::nullopt;
  return read_at<Header>(bytes, 0);
}

constexpr std::uint64_t padded(std::uint64_t size) {
  // Note names and descriptors are padded to 4-byte boundaries: a size of 7 becomes (7 + 3) & ~3 =
  // 8, and 8 stays 8.
  return (size + 3) & ~std::uint64_t{3};
}

}  // namespace

Result<> check_program_for_this_machine(std::span<const unsigned char> bytes) {
  if (bytes.size() < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return fail("it is not a program (not an ELF file)");
  }
  // Kept apart from the magic check so a file holding only the magic bytes gets its own message.
  if (bytes.size() < sizeof(Header)) return fail("its ELF header is cut short");
  const auto header = elf_header(bytes);
  const auto& own = own_header();
  if (!header || !own || header->e_ident[EI_DATA] != own->e_ident[EI_DATA] ||
      header->e_machine != own->e_machine) {
    return fail("it is a program for another kind of computer");
  }
  // A fixed-address executable is accepted without looking at its program headers.
  if (header->e_type == ET_EXEC) return {};
  if (header->e_type != ET_DYN) return fail("it is not an executable program");
  // A position-independent executable names the loader that runs it; a shared library does not.
  if (header->e_phentsize != sizeof(ProgramHeader)) return fail("its program headers are broken");
  for (std::uint64_t i = 0; i < header->e_phnum; ++i) {
    const auto entry = read_at<ProgramHeader>(bytes, header->e_phoff + i * sizeof(ProgramHeader));
    if (!entry) return fail("its program headers are broken");
    if (entry->p_type == PT_INTERP) return {};
  }
  return fail("it is a shared library, not a program");
}

std::optional<std::string> program_version(std::span<const unsigned char> bytes) {
  const auto header = elf_header(bytes);
  if (!header || header->e_shentsize != sizeof(SectionHeader)) return std::nullopt;
  // sizeof includes the terminating NUL, so the compared name is "Orvelle" plus its NUL, matching
  // an n_namesz that counts the terminator.
  const std::string_view owner(kVersionNoteOwner, sizeof(kVersionNoteOwner));
  for (std::uint64_t i = 0; i < header->e_shnum; ++i) {
    const auto section = read_at<SectionHeader>(bytes, header->e_shoff + i * sizeof(SectionHeader));
    if (!section) return std::nullopt;
    if (section->sh_type != SHT_NOTE || section->sh_offset > bytes.size() ||
        section->sh_size > bytes.size() - section->sh_offset) {
      continue;
    }
    const auto notes = bytes.subspan(section->sh_offset, section->sh_size);
    std::uint64_t at = 0;
    // Walks the notes one after another; the loop ends when no whole note header fits, or at a
    // note whose padded name and text would run past the section.
    while (const auto note = read_at<NoteHeader>(notes, at)) {
      const std::uint64_t name_at = at + sizeof(NoteHeader);
      const std::uint64_t text_at = name_at + padded(note->n_namesz);
      const std::uint64_t end = text_at + padded(note->n_descsz);
      if (end > notes.size()) break;
      const std::string_view name(reinterpret_cast<const char*>(notes.data() + name_at),
                                  note->n_namesz);
      if (name == owner && note->n_type == kVersionNoteType) {
        const std::string_view text(reinterpret_cast<const char*>(notes.data() + text_at),
                                    note->n_descsz);
        // The text is NUL-padded to a fixed size, so only the part before the first NUL is
        // returned.
        return std::string(text.substr(0, text.find('\0')));
      }
      at = end;
    }
  }
  return std::nullopt;
}

}  // namespace orvelle::updates
