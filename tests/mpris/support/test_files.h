// Small helpers for the MPRIS tests' files and byte strings.
#pragma once

#include <glib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backends/linux/gdbus_handles.h"

namespace orvelle::testing {

// The file:// address of an absolute path, escaped as players escape it.
inline std::string file_url(const std::filesystem::path& path) {
  platform::GCharPtr url(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return url.get();
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace orvelle::testing
