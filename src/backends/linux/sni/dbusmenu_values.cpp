/*
 * Turns a menu node into the dbusmenu properties a tray host reads: labels with their underscores
 * escaped, enabled and check states, separator and submenu markers, and key hints rewritten as X
 * keysym names. node_properties is the one place that decides a node's properties.
 * properties_value filters its result into an a{sv} by the names a caller asks for, and
 * absent_properties names what a reader must drop. Everything is rebuilt from the item's current
 * text and state on each call, so nothing is kept between reads.
 */
#include "backends/linux/sni/dbusmenu_values.h"

#include <algorithm>
#include <cctype>

namespace orvelle::platform::sni {

namespace {

// Each byte goes through unsigned char so that bytes above 127 stay within tolower's domain.
std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// What hosts call a key of a hint: they read dbusmenu's names as X keysym names (GTK's
// accelerator parser, gdk_keyval_from_name), so "]" or "PageUp" would name no key at all.
std::string key_name(std::string_view token) {
  struct Spelling {
    std::string_view shown;  // lower-cased
    std::string_view keysym;
  };
  // The token is compared lower-cased, so "CTRL", "Ctrl" and "ctrl" all give Control; several
  // spellings share one keysym.
  static constexpr Spelling kNames[] = {
      {"ctrl", "Control"},
      {"control", "Control"},
      {"alt", "Alt"},
      {"option", "Alt"},
      {"shift", "Shift"},
      {"win", "Super"},
      {"super", "Super"},
      {"meta", "Super"},
      {"cmd", "Super"},
      {"command", "Super"},
      {"[", "bracketleft"},
      {"]", "bracketright"},
      {"bracketleft", "bracketleft"},
      {"bracketright", "bracketright"},
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"ins", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pgup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"pgdn", "Page_Down"},
      {"up", "Up"},
      {"arrowup", "Up"},
      {"down", "Down"},
      {"arrowdown", "Down"},
      {"left", "Left"},
      {"arrowleft", "Left"},
      {"right", "Right"},
      {"arrowright", "Right"},
      {"-", "minus"},
      {"minus", "minus"},
      {"=", "equal"},
      {"equal", "equal"},
      {",", "comma"},
      {"comma", "comma"},
      {".", "period"},
      {"period", "period"},
      {"/", "slash"},
      {"slash", "slash"},
      {"\\", "backslash"},
      {"backslash", "backslash"},
      {";", "semicolon"},
      {"semicolon", "semicolon"},
      {"'", "apostrophe"},
      {"quote", "apostrophe"},
      {"`", "grave"},
      {"backquote", "grave"},
      {"mediaplaypause", "XF86AudioPlay"},
      {"mediatracknext", "XF86AudioNext"},
      {"mediatrackprevious", "XF86AudioPrev"},
  };
  // For example "PgDn" becomes "pgdn" and matches Page_Down; "]" matches bracketright.
  const std::string lower = lowercase(token);
  for (const auto& [shown, keysym] : kNames) {
    if (shown == lower) return std::string(keysym);
  }
  // Letters, digits and F1 to F24 are their own keysym names; a letter in capitals, as menus
  // show it.
  if (token.size() == 1 && std::isalpha(static_cast<unsigned char>(token[0]))) {
    // A lone letter, either case, becomes its capital: "s" gives "S".
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(token[0]))));
  }
  // "f" followed only by digits, in either case, becomes "F" plus those digits ("f5" gives "F5");
  // a lone "f" was already taken as a letter above.
  if (lower.size() > 1 && lower[0] == 'f' &&
      std::all_of(lower.begin() + 1, lower.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return "F" + lower.substr(1);
  }
  // Anything else, such as "5", passes through in its own case.
  return std::string(token);
}

GVariantRef string_value(const std::string& text) {
  return sink(g_variant_new_string(text.c_str()));
}

// The result is an "aas" with one combination inside: Control and S give [["Control", "S"]].
// Callers wrap the returned value with sink.
GVariant* shortcut_value(const std::vector<std::string>& keys) {
  GVariantBuilder combination;
  g_variant_builder_init(&combination, G_VARIANT_TYPE("as"));
  for (const auto& key : keys)
    g_variant_builder_add(&combination, "s", key.c_str());
  GVariantBuilder combinations;
  g_variant_builder_init(&combinations, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&combinations, g_variant_builder_end(&combination));
  return g_variant_builder_end(&combinations);
}

}  // namespace

// Each "_" is doubled so the host shows it literally instead of taking it as a mnemonic mark:
// "Save_As" gives "Save__As".
std::string menu_label(std::string_view text) {
  std::string label;
  for (char c : split_item_text(text).label) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// The hint is split on "+" and each piece is named by key_name: "Ctrl+Shift+pgdn" gives Control,
// Shift, Page_Down.
std::vector<std::string> shortcut_keys(std::string_view text) {
  std::string_view hint = split_item_text(text).key_hint;
  if (hint.empty()) return {};
  std::vector<std::string> keys;
  for (;;) {
    const auto plus = hint.find('+');
    const std::string_view token = hint.substr(0, plus);
    keys.push_back(key_name(token));
    // The last piece has no "+" after it, so the list ends there.
    if (plus == std::string_view::npos) return keys;
    hint.remove_prefix(plus + 1);
  }
}

// A node without an entry only announces a submenu of children. A separator gets only its type. An
// item gets a label, enabled state, a checkmark toggle when it has a mark, and a shortcut when its
// text has a hint. A submenu gets a label, enabled state and the submenu display.
std::vector<Property> node_properties(const MenuNode& node) {
  std::vector<Property> properties;
  const auto submenu_display = [&] {
    properties.emplace_back("children-display", string_value("submenu"));
  };
  if (node.entry == nullptr) {
    submenu_display();
  } else if (std::holds_alternative<Separator>(*node.entry)) {
    properties.emplace_back("type", string_value("separator"));
  } else if (const MenuItem* item = item_of(*node.entry)) {
    const std::string text = item->text();
    properties.emplace_back("label", string_value(menu_label(text)));
    properties.emplace_back("enabled", sink(g_variant_new_boolean(item->enabled())));
    if (auto mark = item->mark()) {
      properties.emplace_back("toggle-type", string_value("checkmark"));
      properties.emplace_back("toggle-state", sink(g_variant_new_int32(*mark ? 1 : 0)));
    }
    // The shortcut is left out, not sent empty, when the text has no hint.
    if (auto keys = shortcut_keys(text); !keys.empty()) {
      properties.emplace_back("shortcut", sink(shortcut_value(keys)));
    }
  } else if (const Submenu* submenu = submenu_of(*node.entry)) {
    properties.emplace_back("label", string_value(menu_label(submenu->title())));
    properties.emplace_back("enabled", sink(g_variant_new_boolean(submenu->enabled())));
    submenu_display();
  }
  return properties;
}

GVariant* properties_value(const MenuNode& node, const std::vector<std::string>& wanted) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : node_properties(node)) {
    // An empty `wanted` keeps every property; otherwise a property is kept only when one of the
    // names matches it.
    if (wanted.empty() || std::ranges::find(wanted, name) != wanted.end()) {
      g_variant_builder_add(&builder, "{sv}", name.c_str(), value.get());
    }
  }
  return g_variant_builder_end(&builder);
}

// Only an item without a hint reports "shortcut". Separators, submenus and the entry-less node
// report nothing.
std::vector<std::string> absent_properties(const MenuNode& node) {
  const MenuItem* item = node.entry ? item_of(*node.entry) : nullptr;
  if (item && shortcut_keys(item->text()).empty()) return {"shortcut"};
  return {};
}

}  // namespace orvelle::platform::sni
