#include "backends/linux/autostart_xdg.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "backends/linux/glib_handles.h"
#include "util/replace_file.h"

namespace orvelle::platform::linux_backend {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMainGroup = "Desktop Entry";

std::string errno_text(int error) {
  return std::strerror(error);
}

// Whether the entry file can hold `text` as a value: UTF-8 without control characters other than
// the line breaks and tabs the file format escapes.
Result<> check_value(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return fail("not valid UTF-8");
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7F) {
      return fail("holds a control character");
    }
  }
  return {};
}

// The executable as the one argument of an Exec line: '%' doubled (no field code), the whole
// path in double quotes with '"', '`', '$' and '\' escaped. The key file escapes it once more as
// a value.
Result<std::string> exec_value(const fs::path& executable) {
  if (auto storable = check_value(executable.native()); !storable) {
    return fail("can't start " + executable.string() + " at login: its path " +
                storable.error().message);
  }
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
  return quoted;
}

}  // namespace

XdgAutostart::XdgAutostart(std::string product_name, std::function<Result<fs::path>()> config_dir,
                           std::function<Result<fs::path>()> executable)
    : product_name_(std::move(product_name)),
      config_dir_(std::move(config_dir)),
      executable_(std::move(executable)) {}

Result<fs::path> XdgAutostart::entry_path() {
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
  GError* error = nullptr;
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path->c_str(), &bytes, &size, &error)) {
    const GErrorPtr failure(error);
    if (failure->code == G_FILE_ERROR_NOENT || failure->code == G_FILE_ERROR_NOTDIR) return false;
    return fail("couldn't read " + path->string() + ": " + failure->message);
  }
  const GCharPtr text(bytes);
  GKeyFileRef entry(g_key_file_new());
  // A file that is no key file is skipped by the session: it starts nothing.
  if (!g_key_file_load_from_data(entry.get(), text.get(), size, G_KEY_FILE_NONE, nullptr)) {
    return false;
  }
  // Hidden=true: the user (or a settings tool) switched the entry off.
  const bool hidden = g_key_file_get_boolean(entry.get(), kMainGroup, "Hidden", nullptr);
  return !hidden;
}

Result<> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto executable = executable_();
  if (!executable)
    return fail("couldn't find the running executable: " + executable.error().message);
  auto exec = exec_value(*executable);
  if (!exec) return std::unexpected(exec.error());
  if (!check_value(product_name_)) return fail("bad login entry name: " + product_name_);

  std::error_code error;
  fs::create_directories(path->parent_path(), error);
  if (error)
    return fail("couldn't create " + path->parent_path().string() + ": " + error.message());
  GKeyFileRef entry(g_key_file_new());
  g_key_file_set_string(entry.get(), kMainGroup, "Type", "Application");
  g_key_file_set_string(entry.get(), kMainGroup, "Name", product_name_.c_str());
  g_key_file_set_string(entry.get(), kMainGroup, "Exec", exec->c_str());
  g_key_file_set_boolean(entry.get(), kMainGroup, "Terminal", FALSE);
  g_key_file_set_boolean(entry.get(), kMainGroup, "X-GNOME-Autostart-enabled", TRUE);
  gsize size = 0;
  GCharPtr text(g_key_file_to_data(entry.get(), &size, nullptr));
  return replace_file(*path, std::string(text.get(), size));
}

Result<> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return fail("couldn't remove " + path->string() + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace orvelle::platform::linux_backend
