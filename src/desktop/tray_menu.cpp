#include "desktop/tray_menu.h"

#include <array>
#include <utility>

#include "config/context.h"
#include "config/icons.h"
#include "core/app_state.h"
#include "core/page_settings.h"
#include "core/settings_file.h"
#include "desktop/attach.h"
#include "desktop/shortcuts.h"
#include "desktop/wallpaper.h"
#include "media/commands.h"
#include "platform/autostart.h"
#include "updates/update_flow.h"
#include "util/diagnostic.h"

namespace orvelle {

namespace {

using platform::App;
using platform::CheckMenuItem;
using platform::MenuItem;

constexpr char kTrayIconId[] = "main";

constexpr MenuOption kBackgrounds[] = {
    {"aurora", "Aurora"}, {"glow", "Glow"}, {"wave", "Wave"}, {"solid", "Solid Color"}};
constexpr MenuOption kColors[] = {{"1", "1 Color"}, {"2", "2 Colors"}, {"3", "3 Colors"}};
constexpr MenuOption kMotions[] = {
    {"subtle", "Subtle"}, {"calm", "Calm"}, {"normal", "Normal"}, {"wild", "Wild"}};
constexpr MenuOption kHideDelays[] = {
    {"1m", "After 1 Minute"}, {"10m", "After 10 Minutes"}, {"never", "Never"}};

// In the order their submenus are built; the first three stand together in the menu, the
// last further down.
constexpr std::array<OptionGroup, 4> kOptionGroups = {{
    {"background", "Background", kBackgrounds},
    {"colors", "Colors", kColors},
    {"motion", "Motion", kMotions},
    {"hide", "Hide When Paused", kHideDelays},
}};

// The three transport items: what each sends, and the shortcut its label hints at.
struct Transport {
  std::string_view id;
  std::string_view label;
  std::shared_ptr<MenuItem> TrayItems::*item;
  std::string Shortcuts::*shortcut;
  MediaCommand command;
};

constexpr std::array<Transport, 3> kTransport = {{
    {"playpause", "Play / Pause", &TrayItems::playpause, &Shortcuts::play_pause,
     MediaCommand::PlayPause},
    {"next", "Next Track", &TrayItems::next, &Shortcuts::next, MediaCommand::Next},
    {"previous", "Previous Track", &TrayItems::previous, &Shortcuts::previous,
     MediaCommand::Previous},
}};

// The transport labels, with the shortcut hints while shortcuts are on.
void label_transport_items(const TrayItems& items, const Shortcuts& shortcuts) {
  for (const auto& transport : kTransport) {
    std::optional<std::string_view> hint;
    if (shortcuts.enabled) hint = shortcuts.*transport.shortcut;
    shortcut_label(*(items.*transport.item), transport.label, hint);
  }
}

// A failed query counts as off.
bool login_is_on(App& app) {
  return app.autostart().is_enabled().value_or(false);
}

// The mark the user asked for; one that cannot be read counts as checked.
bool asked_mark(CheckMenuItem& item) {
  return item.is_checked().value_or(true);
}

// After every stored change: the file first, then the wallpaper.
void save_and_refresh(App& app, AppState& state) {
  save_settings(state);
  refresh_wallpaper(app);
}

void quit(App& app, AppState& state) {
  // Set first, so that a window destroyed while the program shuts down is not built again.
  state.quitting.set(true);
  // Returns only once the request is with the event loop; otherwise the process ends in here.
  app.exit(0);
  save_and_refresh(app, state);
}

void switch_login(App& app, CheckMenuItem& login) {
  platform::Autostart& service = app.autostart();
  const auto changed = login.is_checked().value_or(false) ? service.enable() : service.disable();
  if (!changed) {
    write_diagnostic("[login] couldn't change Open at Login: " + changed.error().message);
  }
  // The mark shows the real state, also after a failed change.
  (void)login.set_checked(login_is_on(app));
}

void switch_shortcuts(App& app, AppState& state, const TrayItems& items) {
  const bool on = asked_mark(*items.shortcuts);
  Shortcuts shortcuts;
  {
    auto settings = state.settings.lock();
    settings->shortcuts.enabled = on;
    shortcuts = settings->shortcuts;
  }
  label_transport_items(items, shortcuts);
  register_shortcuts(app);
}

// An id "key:value": true when the settings took the choice.
bool choose_option(App& app, AppState& state, const TrayItems& items, std::string_view id) {
  const auto colon = id.find(':');
  const std::string_view key = id.substr(0, colon);
  const std::string_view value = id.substr(colon + 1);
  if (!apply_choice(*state.settings.lock(), key, value)) return false;
  // The menu service unchecked an already checked item when it was chosen again: this checks it
  // back and unchecks the others.
  if (auto group = items.radio_groups.find(key); group != items.radio_groups.end()) {
    check_radio_items(group->second, id);
  }
  // Sent while the settings are held, so the page's events follow the order of the changes.
  auto settings = state.settings.lock();
  send_page_settings(app, *settings);
  return true;
}

}  // namespace

Result<> build_tray(App& app) {
  auto found = app.state<AppState>();
  if (!found) return std::unexpected(found.error());
  // Every initial state comes from this one copy.
  const Settings settings = (*found)->settings.get();
  platform::Tray& tray = app.tray();
  TrayItems items;

  for (const auto& transport : kTransport) {
    auto item = tray.make_item(std::string(transport.id), std::string(transport.label), true);
    if (!item) return std::unexpected(item.error());
    items.*transport.item = std::move(*item);
  }
  label_transport_items(items, settings.shortcuts);

  const struct {
    std::shared_ptr<CheckMenuItem> TrayItems::*item;
    std::string_view id;
    std::string_view label;
    bool checked;
  } check_items[] = {
      {&TrayItems::shortcuts, "shortcuts", "Keyboard Shortcuts", settings.shortcuts.enabled},
      {&TrayItems::login, "login", "Open at Login", login_is_on(app)},
      {&TrayItems::enabled, "enabled", "Show on Desktop", settings.enabled},
      {&TrayItems::react, "react", "React to Music", settings.react_to_music},
      {&TrayItems::clickable, "clickable", "Clickable Controls (covers desktop icons)",
       settings.clickable},
  };
  for (const auto& check : check_items) {
    auto item =
        tray.make_check_item(std::string(check.id), std::string(check.label), true, check.checked);
    if (!item) return std::unexpected(item.error());
    items.*check.item = std::move(*item);
  }

  std::vector<std::shared_ptr<platform::Submenu>> submenus;
  for (const auto& group : kOptionGroups) {
    auto submenu = build_option_submenu(app, settings, items.radio_groups, group);
    if (!submenu) return std::unexpected(submenu.error());
    submenus.push_back(std::move(*submenu));
  }

  const struct {
    std::string_view id;
    std::string text;
    bool enabled;
  } last_items[] = {
      {"about", std::string(kProductName) + " " + app.context().identity.version, false},
      {"updates", "Check for Updates\u2026", true},
      {"quit", "Quit Orvelle", true},
  };
  std::vector<std::shared_ptr<MenuItem>> last;
  for (const auto& wanted : last_items) {
    auto item = tray.make_item(std::string(wanted.id), wanted.text, wanted.enabled);
    if (!item) return std::unexpected(item.error());
    last.push_back(std::move(*item));
  }

  using platform::Separator;
  auto menu = tray.make_menu({items.playpause, items.next, items.previous, Separator{}, submenus[0],
                              submenus[1], submenus[2], items.react, Separator{}, items.enabled,
                              items.clickable, items.shortcuts, submenus[3], items.login,
                              Separator{}, last[0], last[1], last[2]});
  if (!menu) return std::unexpected(menu.error());

  return tray.build_icon(
      {.id = kTrayIconId,
       .icon_png = tray_icon_png(),
       .tooltip = kProductName,
       .menu = std::move(*menu),
       .on_menu_event = [items = std::move(items)](App& app, const std::string& id) {
         handle_menu_event(app, items, id);
       }});
}

Result<std::shared_ptr<platform::Submenu>> build_option_submenu(App& app, const Settings& settings,
                                                                RadioGroups& radio_groups,
                                                                const OptionGroup& group) {
  const std::optional<std::string_view> current = option_value(settings, group.key);
  CheckItems items;
  std::vector<platform::MenuEntry> entries;
  for (const auto& option : group.options) {
    auto item =
        app.tray().make_check_item(std::string(group.key) + ":" + std::string(option.value),
                                   std::string(option.label), true, current == option.value);
    if (!item) return std::unexpected(item.error());
    entries.emplace_back(*item);
    items.push_back(std::move(*item));
  }
  auto submenu = app.tray().make_submenu(std::string(group.title), true, std::move(entries));
  if (submenu) radio_groups.insert_or_assign(std::string(group.key), std::move(items));
  return submenu;
}

void shortcut_label(MenuItem& item, std::string_view label,
                    std::optional<std::string_view> shortcut) {
  std::string text(label);
  if (shortcut) text += "\t" + shortcut_display_tokens(*shortcut);
  (void)item.set_text(std::move(text));
}

void check_radio_items(const CheckItems& items, std::string_view id) {
  for (const auto& item : items)
    (void)item->set_checked(item->id() == id);
}

void handle_menu_event(App& app, const TrayItems& items, std::string_view id) {
  auto found = app.state<AppState>();
  if (!found) return;
  AppState& state = **found;

  if (id == "quit") return quit(app, state);
  for (const auto& transport : kTransport) {
    if (id == transport.id) return send_media_command(state, transport.command);
  }
  if (id == "login") return switch_login(app, *items.login);
  if (id == "updates") {
    // Runs on a worker of its own; nothing here waits for it.
    updates::start_interactive_check(app);
    return;
  }

  if (id == "enabled") {
    const bool on = asked_mark(*items.enabled);
    state.settings.lock()->enabled = on;
  } else if (id == "react") {
    const bool on = asked_mark(*items.react);
    state.settings.lock()->react_to_music = on;
  } else if (id == "clickable") {
    const bool on = asked_mark(*items.clickable);
    state.settings.lock()->clickable = on;
    if (auto window = app.get_window(kMainWindow)) attach_to_desktop(app, window, on);
  } else if (id == "shortcuts") {
    switch_shortcuts(app, state, items);
  } else if (!id.contains(':') || !choose_option(app, state, items, id)) {
    return;
  }
  save_and_refresh(app, state);
}

}  // namespace orvelle
