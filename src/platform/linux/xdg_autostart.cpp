/*
 * Manages a login entry: a desktop-entry file named after the product in the "autostart" folder
 * under the configuration folder that a callback supplies. entry_path is the first step of every
 * operation and rejects bad names. enable creates the folder and writes the entry with
 * replace_file, disable unlinks it, and is_enabled reads it back. A missing file or folder counts
 * as disabled, not as an error. Each text written is checked as UTF-8 and escaped first.
 */
#include "platform/linux/xdg_autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/linux/unique_fd.h"
#include "util/replace_file.h"

namespace orvelle::platform::linux_backend {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

// Each lead byte fixes the sequence length (2 to 4), and each continuation byte must be 10xxxxxx.
// The decoded code point must not be overlong (below `smallest`), past U+10FFFF or a surrogate.
// Example: C0 80 decodes to 0, which is below 0x80, so it is rejected.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t code = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
      // A stray continuation byte (10xxxxxx) or a byte F8 to FF cannot start a sequence.
      return false;
    }
    // A sequence cut short at the end of the text fails here, before any byte past the end is
    // read.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Example: ED A0 80 decodes to 0xD800, a surrogate, and is rejected.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// A value as the entry file holds it: backslash and line breaks escaped. Other control
// characters have no escape, so such a value cannot be written.
Result<std::string> file_value(std::string_view text) {
  if (!is_utf8(text)) return fail("not valid UTF-8");
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        // Newline, tab and carriage return are escaped above; any other byte below 0x20, or DEL,
        // fails the whole value. Bytes from 0x80 up pass, since the UTF-8 check has already run.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          return fail("holds a control character");
        }
        value += c;
    }
  }
  return value;
}

// The executable as the one argument of an Exec line: '%' doubled (no field code), the whole
// path in double quotes with '"', '`', '$' and '\' escaped, then written as a file value.
Result<std::string> exec_value(const fs::path& executable) {
  // Example: /opt/a$b%c becomes "/opt/a\$b%%c" here. file_value then doubles the backslash, so the
  // file holds "/opt/a\\$b%%c".
  std::string quoted = "\"";
  for (const char c : executable.native()) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Quoting comes before file escaping, so every backslash added above is doubled again. A path
  // that is not UTF-8, or that holds a control character other than newline, tab or carriage
  // return, cannot be written.
  auto value = file_value(quoted);
  if (!value)
    return fail("can't start " + executable.string() + " at login: its path " +
                value.error().message);
  return value;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  // A line of only blanks yields an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Hidden=true in the main group: the user (or a settings tool) switched the entry off.
bool marked_hidden(std::string_view entry) {
  bool in_main_group = false;
  bool hidden = false;
  // A group header decides whether the keys after it count, so Hidden in another group is ignored.
  // The last Hidden in the main group wins, and any value other than exactly "true" after trimming
  // clears it. Example: "Hidden = true" marks the entry hidden.
  while (!entry.empty()) {
    const auto end = entry.find('\n');
    const std::string_view line = trimmed(entry.substr(0, end));
    // A last line without a newline consumes the rest of the text and ends the loop.
    entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    if (trimmed(line.substr(0, equals)) == "Hidden") {
      hidden = trimmed(line.substr(equals + 1)) == "true";
    }
  }
  return hidden;
}

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs this process executes.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    // ENOTDIR means some part of the path is a file rather than a folder; like ENOENT, it is
    // treated as no entry.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail("couldn't read " + path.string() + ": " + errno_text(errno));
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return fail("couldn't read " + path.string() + ": " + errno_text(errno));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

XdgAutostart::XdgAutostart(std::string product_name, std::function<Result<fs::path>()> config_dir,
                           std::function<Result<fs::path>()> executable)
    : product_name_(std::move(product_name)),
      config_dir_(std::move(config_dir)),
      executable_(std::move(executable)) {}

Result<fs::path> XdgAutostart::entry_path() {
  // An empty name would give a file named only ".desktop", and a '/' would place the file outside
  // the autostart folder.
  if (product_name_.empty() || product_name_.find('/') != std::string::npos) {
    return fail("bad login entry name: " + product_name_);
  }
  auto config = config_dir_();
  if (!config) return fail("no configuration folder: " + config.error().message);
  return *config / "autostart" / (product_name_ + ".desktop");
}

Result<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto entry = read_if_present(*path);
  if (!entry) return std::unexpected(entry.error());
  // An absent file gives false without an error.
  return entry->has_value() && !marked_hidden(**entry);
}

Result<> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto executable = executable_();
  if (!executable)
    return fail("couldn't find the running executable: " + executable.error().message);
  auto exec = exec_value(*executable);
  if (!exec) return std::unexpected(exec.error());
  // The name is escaped like any value, and a failure is reported with the name itself.
  auto name = file_value(product_name_);
  if (!name) return fail("bad login entry name: " + product_name_);

  std::error_code error;
  // Folders that already exist are not an error.
  fs::create_directories(path->parent_path(), error);
  if (error)
    return fail("couldn't create " + path->parent_path().string() + ": " + error.message());
  // The entry is rebuilt whole, so a Hidden=true or any other key a settings tool added is
  // dropped, and the entry is enabled again.
  return replace_file(*path,
                      "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=" +
                          *name +
                          "\n"
                          "Exec=" +
                          *exec +
                          "\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n");
}

Result<> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // Removing an entry that is already gone succeeds, so disabling twice is not an error.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return fail("couldn't remove " + path->string() + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace orvelle::platform::linux_backend
