// The tray on a Linux desktop: each icon a StatusNotifierItem with a com.canonical.dbusmenu menu
// on the session bus, shown by whatever panel hosts StatusNotifierItems.
//
// Threads: every call on the main thread (the one that made the tray), which must run the
// default GLib main context: the bus's calls are answered there and menu events delivered there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"

namespace orvelle::platform::sni {

class StatusNotifierIcon;

class SniTray final : public Tray {
 public:
  explicit SniTray(App& app);
  ~SniTray() override;

  // Main thread: the bus name the icon with `icon_id` owns; none before it is built.
  std::optional<std::string> bus_name(std::string_view icon_id) const;
  // Main thread: the number a menu reader knows the first item with `item_id` by.
  std::optional<std::int32_t> menu_item_id(std::string_view item_id) const;

 private:
  Result<> build_icon_impl(const std::shared_ptr<const TrayIconRecord>& icon) override;
  void item_changed_impl(const MenuItem& item) override;

  const std::string identifier_;
  std::vector<std::shared_ptr<StatusNotifierIcon>> icons_;  // main thread only
};

}  // namespace orvelle::platform::sni
