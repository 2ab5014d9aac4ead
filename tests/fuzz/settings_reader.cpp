// Feeds arbitrary bytes to the settings reader. Whatever it accepts must survive a write and a
// second read unchanged, or the next start would load different settings than were saved.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto settings = orvelle::parse_settings(bytes);
  if (!settings) return 0;
  const auto reread = orvelle::parse_settings(orvelle::settings_file_text(*settings));
  if (reread != settings) __builtin_trap();
  return 0;
}
