#include "backends/linux/x11/shortcuts_x11.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <glib-unix.h>
#include <glib.h>
#include <xcb/xcb.h>
// The XKB header names a field "explicit", which C++ reserves; everything it includes is
// already in, so the rename touches that header alone.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <utility>

#include "backends/linux/glib_handles.h"
#include "util/c_handle.h"
#include "util/diagnostic.h"

namespace orvelle::platform::x11 {

namespace {

// Replies and errors of XCB are malloc'ed and given to the caller.
template <class T>
using XcbReply = Handle<T, [](T* reply) { std::free(reply); }>;
using XcbConnection = Handle<xcb_connection_t, xcb_disconnect>;

const std::map<std::string_view, std::uint32_t>& named_keysyms() {
  static const std::map<std::string_view, std::uint32_t> names = {
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Space", XK_space},
      {"Enter", XK_Return},
      {"Tab", XK_Tab},
      {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Page_Up},
      {"PageDown", XK_Page_Down},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Backquote", XK_grave},
      {"MediaPlayPause", XF86XK_AudioPlay},
      {"MediaTrackNext", XF86XK_AudioNext},
      {"MediaTrackPrevious", XF86XK_AudioPrev},
  };
  return names;
}

}  // namespace

std::optional<std::uint32_t> keysym_for(std::string_view key_code) {
  auto suffix = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!key_code.starts_with(prefix)) return std::nullopt;
    return key_code.substr(prefix.size());
  };
  if (auto letter = suffix("Key");
      letter && letter->size() == 1 && *letter >= "A" && *letter <= "Z") {
    return XK_a + static_cast<std::uint32_t>((*letter)[0] - 'A');
  }
  if (auto digit = suffix("Digit"); digit && digit->size() == 1 && *digit >= "0" && *digit <= "9") {
    return XK_0 + static_cast<std::uint32_t>((*digit)[0] - '0');
  }
  if (auto number = suffix("F");
      number && !number->empty() && number->size() <= 2 &&
      std::ranges::all_of(*number, [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::atoi(std::string(*number).c_str());
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<std::uint32_t>(n - 1);
    return std::nullopt;
  }
  if (auto found = named_keysyms().find(key_code); found != named_keysyms().end()) {
    return found->second;
  }
  return std::nullopt;
}

bool KeyRepeatFilter::press(const HotKey& key) {
  if (std::ranges::find(held_, key) != held_.end()) return false;
  held_.push_back(key);
  return true;
}

bool KeyRepeatFilter::holds(const HotKey& key) const {
  return std::ranges::find(held_, key) != held_.end();
}

bool KeyRepeatFilter::release(const HotKey& key) {
  auto found = std::ranges::find(held_, key);
  if (found == held_.end()) return false;
  held_.erase(found);
  return true;
}

struct X11GlobalShortcuts::Connection {
  struct Grab {
    HotKey key;
    xcb_keycode_t keycode;
    std::uint16_t modifiers;
  };

  XcbConnection xcb;
  xcb_window_t root = 0;
  std::uint8_t xkb_first_event = 0;  // 0: no XKB events
  Listener listener;
  // Lock keys change the modifier state of a press, so each grab is made with and without them.
  std::array<std::uint16_t, 4> lock_masks = {0, XCB_MOD_MASK_LOCK, 0, XCB_MOD_MASK_LOCK};
  // Which modifier bits Alt and Super set, as the server's modifier mapping says.
  std::uint16_t alt_mask = XCB_MOD_MASK_1;
  std::uint16_t super_mask = XCB_MOD_MASK_4;
  std::vector<Grab> grabs;
  KeyRepeatFilter repeats;
  AttachedSource watch;

  std::optional<xcb_keycode_t> keycode_of(std::uint32_t keysym) const;
  // The modifier bit of the first of `keysyms` the modifier mapping holds; 0 for none.
  std::uint16_t mask_of(std::initializer_list<std::uint32_t> keysyms) const;
  // Reads the lock, Alt and Super bits from the server's modifier mapping.
  void read_modifiers();
  std::uint16_t modifier_mask(std::uint32_t modifiers) const;
  Result<> grab(const HotKey& key);
  void ungrab(const Grab& grab);
  // Whether a grab held now covers the key with exactly these modifier bits.
  bool grabbed(xcb_keycode_t keycode, std::uint16_t modifiers) const;
  // The keyboard mapping changed (another layout, modifiers moved, or only another keyboard
  // used): every combination is taken again by its key's name, on the key and modifiers that
  // now produce it, before what no longer produces it is given back.
  void follow_keyboard();
  void take_events();
  // Waits until the server has carried out every request sent so far, so that a combination
  // given back is free for other programs when the call returns.
  void sync() const {
    XcbReply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(xcb.get(), xcb_get_input_focus(xcb.get()), nullptr));
  }
};

std::optional<xcb_keycode_t> X11GlobalShortcuts::Connection::keycode_of(
    std::uint32_t keysym) const {
  const xcb_setup_t* setup = xcb_get_setup(xcb.get());
  const int count = setup->max_keycode - setup->min_keycode + 1;
  XcbReply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      xcb.get(), xcb_get_keyboard_mapping(xcb.get(), setup->min_keycode, count), nullptr));
  if (!mapping) return std::nullopt;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int per_code = mapping->keysyms_per_keycode;
  // Only the unshifted and shifted symbols: those are what a press of the key produces.
  for (int code = 0; code < count; ++code) {
    for (int column = 0; column < std::min(per_code, 2); ++column) {
      if (symbols[code * per_code + column] == keysym) {
        return static_cast<xcb_keycode_t>(setup->min_keycode + code);
      }
    }
  }
  return std::nullopt;
}

std::uint16_t X11GlobalShortcuts::Connection::mask_of(
    std::initializer_list<std::uint32_t> keysyms) const {
  XcbReply<xcb_get_modifier_mapping_reply_t> mapping(
      xcb_get_modifier_mapping_reply(xcb.get(), xcb_get_modifier_mapping(xcb.get()), nullptr));
  if (!mapping) return 0;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
  const int per_modifier = mapping->keycodes_per_modifier;
  for (const std::uint32_t keysym : keysyms) {
    const auto keycode = keycode_of(keysym);
    if (!keycode) continue;
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int i = 0; i < per_modifier; ++i) {
        if (codes[modifier * per_modifier + i] == *keycode) {
          return static_cast<std::uint16_t>(1u << modifier);
        }
      }
    }
  }
  return 0;
}

void X11GlobalShortcuts::Connection::read_modifiers() {
  const std::uint16_t num_lock = mask_of({XK_Num_Lock});
  lock_masks[2] = num_lock;
  lock_masks[3] = static_cast<std::uint16_t>(num_lock | XCB_MOD_MASK_LOCK);
  // Keyboards without the key keep the usual bit, which is what a press would carry anyway.
  alt_mask = mask_of({XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R});
  if (alt_mask == 0) alt_mask = XCB_MOD_MASK_1;
  super_mask = mask_of({XK_Super_L, XK_Super_R});
  if (super_mask == 0) super_mask = XCB_MOD_MASK_4;
}

std::uint16_t X11GlobalShortcuts::Connection::modifier_mask(std::uint32_t modifiers) const {
  std::uint16_t mask = 0;
  if (modifiers & modifier::shift) mask |= XCB_MOD_MASK_SHIFT;
  if (modifiers & modifier::control) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers & modifier::alt) mask |= alt_mask;
  if (modifiers & modifier::super) mask |= super_mask;
  return mask;
}

Result<> X11GlobalShortcuts::Connection::grab(const HotKey& key) {
  const std::string name = hotkey_text(key);
  const auto keysym = keysym_for(key.key);
  if (!keysym) return fail("hotkey " + name + " has no key on an X keyboard");
  const auto keycode = keycode_of(*keysym);
  if (!keycode) return fail("hotkey " + name + " has no key on this keyboard");
  const std::uint16_t modifiers = modifier_mask(key.modifiers);

  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint16_t lock : lock_masks) {
    cookies.push_back(xcb_grab_key_checked(xcb.get(), 1, root,
                                           static_cast<std::uint16_t>(modifiers | lock), *keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  bool refused = false;
  for (auto cookie : cookies) {
    XcbReply<xcb_generic_error_t> error(xcb_request_check(xcb.get(), cookie));
    if (error) refused = true;
  }
  if (refused) {
    ungrab({key, *keycode, modifiers});
    sync();
    return fail("hotkey " + name + " is already registered by another application");
  }
  grabs.push_back({key, *keycode, modifiers});
  return {};
}

void X11GlobalShortcuts::Connection::ungrab(const Grab& grab) {
  for (std::uint16_t lock : lock_masks) {
    xcb_ungrab_key(xcb.get(), grab.keycode, root,
                   static_cast<std::uint16_t>(grab.modifiers | lock));
  }
}

bool X11GlobalShortcuts::Connection::grabbed(xcb_keycode_t keycode, std::uint16_t modifiers) const {
  return std::ranges::any_of(grabs, [&](const Grab& held) {
    return held.keycode == keycode && std::ranges::any_of(lock_masks, [&](std::uint16_t lock) {
             return static_cast<std::uint16_t>(held.modifiers | lock) == modifiers;
           });
  });
}

void X11GlobalShortcuts::Connection::follow_keyboard() {
  // The notice also comes when another keyboard is used, with the very press that switched to
  // it (xdotool's first press does that too): a combination given back before it is taken again
  // would let that press, or any in between, go to the focused window. A grab taken again by
  // this client replaces its own, so the combinations stay held throughout.
  const std::vector<Grab> before = std::move(grabs);
  const auto before_locks = lock_masks;
  grabs.clear();
  read_modifiers();
  for (const auto& held : before) {
    if (auto taken = grab(held.key); !taken) {
      write_diagnostic("[shortcuts] couldn't register " + hotkey_text(held.key) +
                       " after a keyboard change: " + taken.error().message);
    }
  }
  for (const auto& held : before) {
    for (std::uint16_t lock : before_locks) {
      const auto modifiers = static_cast<std::uint16_t>(held.modifiers | lock);
      if (!grabbed(held.keycode, modifiers)) {
        xcb_ungrab_key(xcb.get(), held.keycode, root, modifiers);
      }
    }
  }
  sync();
}

void X11GlobalShortcuts::Connection::take_events() {
  while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(xcb.get())}) {
    const auto type = event->response_type & 0x7f;
    // The core notice (clients without XKB) and XKB's own: a new keyboard or a new map. Its
    // second byte says which XKB event it is.
    const bool keyboard_changed =
        type == XCB_MAPPING_NOTIFY ||
        (xkb_first_event != 0 && type == xkb_first_event &&
         (event->pad0 == XCB_XKB_NEW_KEYBOARD_NOTIFY || event->pad0 == XCB_XKB_MAP_NOTIFY));
    if (keyboard_changed) {
      follow_keyboard();
      continue;
    }
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
    const std::uint16_t relevant =
        XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | alt_mask | super_mask;
    // Press and release events share their layout.
    const auto* key_event = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
    const bool pressed = type == XCB_KEY_PRESS;
    const auto modifiers = static_cast<std::uint16_t>(key_event->state & relevant);
    // A press matches its modifiers; a release only its key, as the modifiers may have been
    // let go first.
    auto grab = std::ranges::find_if(grabs, [&](const Grab& candidate) {
      return candidate.keycode == key_event->detail &&
             (pressed ? candidate.modifiers == modifiers : repeats.holds(candidate.key));
    });
    if (grab == grabs.end()) continue;
    const HotKey key = grab->key;
    if (pressed ? repeats.press(key) : repeats.release(key)) {
      listener(key, pressed ? ShortcutState::Pressed : ShortcutState::Released);
    }
  }
}

Result<std::unique_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::open(
    Listener listener, MainThreadCall on_main, std::optional<std::string> display_name) {
  auto connection = std::make_unique<Connection>();
  int screen_number = 0;
  connection->xcb.reset(
      xcb_connect(display_name ? display_name->c_str() : nullptr, &screen_number));
  if (xcb_connection_has_error(connection->xcb.get()) != 0) {
    return fail("cannot connect to the X server for global shortcuts");
  }
  xcb_connection_t* xcb = connection->xcb.get();
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(xcb));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i)
    xcb_screen_next(&screens);
  if (screens.rem == 0) return fail("the X server has no screen for global shortcuts");
  connection->root = screens.data->root;
  connection->listener = std::move(listener);

  connection->read_modifiers();

  // With detectable auto-repeat a held key repeats its press alone, without fake releases, so
  // the repeat filter sees one hold as one press and one release.
  XcbReply<xcb_xkb_use_extension_reply_t> xkb(
      xcb_xkb_use_extension_reply(xcb, xcb_xkb_use_extension(xcb, 1, 0), nullptr));
  if (xkb && xkb->supported) {
    const auto flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    XcbReply<xcb_xkb_per_client_flags_reply_t> set(xcb_xkb_per_client_flags_reply(
        xcb, xcb_xkb_per_client_flags(xcb, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
    // A client using XKB hears of keyboard changes through XKB only.
    const std::uint16_t changes =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    xcb_xkb_select_events(xcb, XCB_XKB_ID_USE_CORE_KBD, changes, 0, changes, 0xFFFF, 0xFFFF,
                          nullptr);
    if (const xcb_query_extension_reply_t* extension = xcb_get_extension_data(xcb, &xcb_xkb_id)) {
      connection->xkb_first_event = extension->first_event;
    }
  }

  GSource* source = g_unix_fd_source_new(xcb_get_file_descriptor(xcb), G_IO_IN);
  // A descriptor source calls back with the descriptor and its condition first.
  GUnixFDSourceFunc on_readable = [](gint, GIOCondition, gpointer data) -> gboolean {
    auto* connection = static_cast<Connection*>(data);
    connection->take_events();
    // A lost server leaves the descriptor readable for good: stop watching it.
    return xcb_connection_has_error(connection->xcb.get()) != 0 ? G_SOURCE_REMOVE
                                                                : G_SOURCE_CONTINUE;
  };
  g_source_set_callback(source, G_SOURCE_FUNC(on_readable), connection.get(), nullptr);
  g_source_attach(source, g_main_context_default());
  connection->watch.reset(source);
  // Key events that arrived with the replies above are already queued: take them now.
  connection->take_events();

  return std::make_unique<X11GlobalShortcuts>(Key{}, std::move(connection), std::move(on_main));
}

X11GlobalShortcuts::X11GlobalShortcuts(Key, std::unique_ptr<Connection> connection,
                                       MainThreadCall on_main)
    : GlobalShortcuts(std::move(on_main)), connection_(std::move(connection)) {}

X11GlobalShortcuts::~X11GlobalShortcuts() {
  release_all();
}

Result<> X11GlobalShortcuts::grab(const HotKey& key) {
  return connection_->grab(key);
}

void X11GlobalShortcuts::release_all() {
  Connection& c = *connection_;
  for (const auto& grab : c.grabs)
    c.ungrab(grab);
  c.grabs.clear();
  c.sync();
}

}  // namespace orvelle::platform::x11
