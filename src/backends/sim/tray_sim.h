// The simulated tray: the port's menus and icons, recorded for tests, with clicks that reach
// the icon's handler through the main loop and item updates that can be made to fail.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"

namespace orvelle::platform::sim {

class SimApp;

struct SimTrayItemState {
  std::string id;
  std::string text;
  bool enabled;
  std::optional<bool> checked;  // none for a plain item
  bool operator==(const SimTrayItemState&) const = default;
};

class SimTray final : public Tray {
 public:
  SimTray(SimApp& app, std::optional<std::string> icon_error);

  // Any thread.
  bool built() const;
  std::optional<SimTrayItemState> item(std::string_view id) const;
  std::vector<std::string> layout() const;  // of the icon built last
  // Any thread: the click reaches the tray on the main loop.
  void click(std::string_view id);
  // Any thread: later reads and changes of items through their handles fail.
  void fail_updates(bool fail) { fail_updates_ = fail; }

 private:
  Result<> build_icon_impl(const std::shared_ptr<const TrayIconRecord>& icon) override;
  Result<> item_call_impl(const MenuItem& item) override;

  SimApp& app_;
  const std::optional<std::string> icon_error_;
  std::atomic<bool> fail_updates_ = false;
};

}  // namespace orvelle::platform::sim
