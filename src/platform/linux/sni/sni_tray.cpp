#include "platform/linux/sni/sni_tray.h"

#include <utility>

#include "platform/linux/sni/status_notifier_icon.h"
#include "platform/shell.h"

namespace orvelle::platform::sni {

SniTray::SniTray(App& app) : Tray(app), identifier_(app.context().identity.identifier) {}

// The icons go first: their calls reach this tray until then.
SniTray::~SniTray() = default;

Result<> SniTray::build_icon_impl(const std::shared_ptr<const TrayIconRecord>& icon) {
  // Panels keep what the user chose for an icon (shown or hidden) under its Id: one of this
  // application's own, not a bare "main" that other programs use too.
  auto published = StatusNotifierIcon::publish(
      icon, identifier_ + "-" + icon->id, [this, icon](std::size_t node) { activate(icon, node); });
  if (!published) return std::unexpected(published.error());
  icons_.push_back(std::move(*published));
  return {};
}

void SniTray::item_changed_impl(const MenuItem& item) {
  for (const auto& icon : icons_)
    icon->item_changed(item);
}

std::optional<std::string> SniTray::bus_name(std::string_view icon_id) const {
  for (const auto& icon : icons_) {
    if (icon->record().id == icon_id) return icon->bus_name();
  }
  return std::nullopt;
}

std::optional<std::int32_t> SniTray::menu_item_id(std::string_view item_id) const {
  auto found = find_item(item_id);
  if (!found) return std::nullopt;
  return static_cast<std::int32_t>(found->node);
}

}  // namespace orvelle::platform::sni
