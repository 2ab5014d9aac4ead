// Start at login on freedesktop sessions: an autostart entry
// "<config folder>/autostart/<product>.desktop" that starts the running executable.
// Any thread; every call reads or writes the file system and may fail with a text.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/autostart.h"
#include "util/result.h"

namespace orvelle::platform::linux_backend {

class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::string product_name, std::function<Result<std::filesystem::path>()> config_dir,
               std::function<Result<std::filesystem::path>()> executable);

  // The entry exists and is not marked Hidden=true.
  Result<bool> is_enabled() override;
  // Writes the entry whole: a crash leaves the old entry or the new one, never part of one.
  Result<> enable() override;
  // Removes the entry; an absent one is fine.
  Result<> disable() override;

 private:
  Result<std::filesystem::path> entry_path();

  const std::string product_name_;
  const std::function<Result<std::filesystem::path>()> config_dir_;
  const std::function<Result<std::filesystem::path>()> executable_;
};

}  // namespace orvelle::platform::linux_backend
