// The program's tray on the session bus, read and clicked as a panel does: StatusNotifierItem
// and com.canonical.dbusmenu over a private bus, shown while a StatusNotifierWatcher stand-in
// runs there.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/linux/gtk/tray_gtk.h"
#include "backends/linux/sni/dbusmenu_values.h"
#include "backends/linux/xembed/xembed_icon.h"
#include "backends/sim/shell_sim.h"
#include "config/icons.h"
#include "support/gtk_display.h"
#include "support/panel.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/tray_contract.h"

namespace orvelle::platform::sni {
namespace {

using namespace std::chrono_literals;
using orvelle::testing::gtk_ready;
using orvelle::testing::MenuLayout;
using orvelle::testing::Panel;
using orvelle::testing::ShownItem;
using orvelle::testing::WatcherStandIn;
using TheTray = gtk::DesktopTray;

// Paths and interfaces the panel addresses; the item's Menu property points at kMenuPath, as the
// item test checks.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";

// The identifier becomes the prefix of each item's Id, as "com.example.sni-main" for the icon
// "main".
Context test_context() {
  Context context;
  context.identity = {.product_name = "Sample",
                      .version = "1.2.3",
                      .identifier = "com.example.sni",
                      .package_name = "sample"};
  return context;
}

// With the types a panel relies on ("uint32 3", "objectpath '/MenuBar'").
std::string text_of(const GVariantRef& value) {
  return testing::text_of(value.get());
}

// An app for the handlers, the program's tray under test and a panel whose watcher runs, all on
// the test's thread, which runs the default main context whenever the panel waits.
class SniFixture {
 public:
  // Members are built in declaration order: GTK is readied first, the watcher is on the bus before
  // the tray exists, and the tray is built on the app. A missing display is recorded as a failure,
  // but construction goes on.
  SniFixture()
      : ready_(gtk_ready()),
        watcher_(std::make_unique<WatcherStandIn>()),
        app_(sim::SimApp::build({}, test_context()).value()),
        tray_(*app_) {
    EXPECT_TRUE(ready_) << "GTK found no display";
  }

  App& app() { return *app_; }
  TheTray& tray() { return tray_; }
  Panel& panel() { return panel_; }
  std::unique_ptr<WatcherStandIn>& watcher() { return watcher_; }
  // Gives "none" when the tray has no icon "main", so calls made with it reach no owner and fail.
  std::string bus_name() { return tray_.bus_name("main").value_or("none"); }
  // Maps the tray's string id of an entry to the numeric id used on the bus; nullopt for ids the
  // tray doesn't know.
  std::optional<std::int32_t> menu_item_id(std::string_view item_id) {
    auto node = tray_.menu_node(item_id);
    if (!node) return std::nullopt;
    return static_cast<std::int32_t>(*node);
  }
  // Only for ids known to exist: for a missing one, value() throws std::bad_optional_access.
  std::int32_t number(std::string_view item_id) { return menu_item_id(item_id).value(); }

  // The dbusmenu Event call with signature (isvu): the entry id, the event name, an int32 0 as
  // data and a zero timestamp.
  Result<GVariantRef> event(std::int32_t id, const char* event = "clicked") {
    return panel_.call(bus_name(), kMenuPath, kMenuInterface, "Event",
                       g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
  }

 private:
  // Declared in the order they must be built; destruction runs in reverse, so the panel goes first
  // and the watcher last.
  bool ready_;
  std::unique_ptr<WatcherStandIn> watcher_;
  std::shared_ptr<sim::SimApp> app_;
  TheTray tray_;
  Panel panel_;
};

// ---- The tray's contract ----

class SniTrayBackend : public SniFixture {
 public:
  // Reads the whole layout from the bus on every call, so it reports what a panel sees rather than
  // the tray's own state. An unknown id, or one missing from the layout, gives nullopt; a failed
  // read also gives nullopt and is recorded as a test failure.
  std::optional<ShownItem> shown(std::string_view id) {
    auto number = menu_item_id(id);
    if (!number) return std::nullopt;
    auto menu = panel().menu(bus_name());
    if (!menu) {
      ADD_FAILURE() << menu.error().message;
      return std::nullopt;
    }
    const MenuLayout* entry = menu->find(*number);
    if (!entry) return std::nullopt;
    return ShownItem{
        .text = entry->label(), .enabled = entry->enabled(), .checked = entry->checked()};
  }
  // A click through the bus; the fatal assertion returns only from this helper, with the failure
  // recorded.
  void activate(std::string_view id) { ASSERT_TRUE(event(number(id)).has_value()); }
  // 9999 is no entry of the menus built in these tests; the call must fail, and its message must
  // name the id.
  void activate_unknown() {
    auto answer = event(9999);
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().message.find("no menu item has the id 9999"), std::string::npos);
  }
};

// ---- What only the bus shows ----

TEST(DbusmenuValues, LabelsAndKeyHintsFromItemTexts) {
  // Text after the first tab is the shortcut hint, split on '+'. Underscores double in labels,
  // since a single one marks a mnemonic: "Big_Deal" shows as "Big__Deal". The last case keeps
  // "tabs\tX" as one key, as only the first tab splits.
  struct Case {
    const char* text;
    const char* label;
    std::vector<std::string> keys;
  } cases[] = {
      {"Play / Pause", "Play / Pause", {}},
      {"Play / Pause\tCtrl+Alt+Win+P", "Play / Pause", {"Control", "Alt", "Super", "P"}},
      {"Next Track\tCtrl+Alt+Win+]", "Next Track", {"Control", "Alt", "Super", "bracketright"}},
      {"Big_Deal\tShift+F5", "Big__Deal", {"Shift", "F5"}},
      {"__init__", "____init____", {}},
      {"Trailing tab\t", "Trailing tab", {}},
      {"\tCtrl+A", "", {"Control", "A"}},
      {"Two\ttabs\tX", "Two", {"tabs\tX"}},
  };
  // The case text is streamed with each check, so a failure names its row.
  for (const auto& [text, label, keys] : cases) {
    EXPECT_EQ(menu_label(text), label) << text;
    EXPECT_EQ(shortcut_keys(text), keys) << text;
  }
}

// Hosts read the "shortcut" keys as libdbusmenu-gtk does: each modifier by its name, and the
// key by its X keysym name, which GTK's accelerator parser must know. Every key a shortcut may
// be set to, as the tray's hint writes it.
TEST(DbusmenuValues, EveryShortcutKeyIsAKeyNameHostsParse) {
  // The keys are checked with GTK's own accelerator parser, which needs a display.
  ASSERT_TRUE(gtk_ready());
  struct Case {
    const char* hint;
    const char* key;  // as named to hosts
    GdkModifierType modifiers;
  };
  // Control, Alt (GDK_MOD1_MASK) and Super, the modifiers of Ctrl+Alt+Win.
  constexpr auto kDefault =
      static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);
  // Each row pairs a hint with the key name hosts must get and the mask GTK must parse; lower-case
  // spellings and aliases such as Esc and Escape land on the same names.
  const Case cases[] = {
      // The three default shortcuts.
      {"Ctrl+Alt+Win+P", "P", kDefault},
      {"Ctrl+Alt+Win+]", "bracketright", kDefault},
      {"Ctrl+Alt+Win+[", "bracketleft", kDefault},
      // Others a user may set, as the hint shows them (the stored text's own spelling where
      // the hint keeps it).
      {"Shift+F5", "F5", GDK_SHIFT_MASK},
      {"Ctrl+F24", "F24", GDK_CONTROL_MASK},
      {"ctrl+alt+Win+p", "P",
       static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)},
      {"Alt+7", "7", GDK_MOD1_MASK},
      {"Win+Space", "space", GDK_SUPER_MASK},
      {"Ctrl+Enter", "Return", GDK_CONTROL_MASK},
      {"Ctrl+Tab", "Tab", GDK_CONTROL_MASK},
      {"Ctrl+Esc", "Escape", GDK_CONTROL_MASK},
      {"Ctrl+Escape", "Escape", GDK_CONTROL_MASK},
      {"Ctrl+Backspace", "BackSpace", GDK_CONTROL_MASK},
      {"Ctrl+Delete", "Delete", GDK_CONTROL_MASK},
      {"Ctrl+Insert", "Insert", GDK_CONTROL_MASK},
      {"Ctrl+Home", "Home", GDK_CONTROL_MASK},
      {"Ctrl+End", "End", GDK_CONTROL_MASK},
      {"Ctrl+PageUp", "Page_Up", GDK_CONTROL_MASK},
      {"Ctrl+PageDown", "Page_Down", GDK_CONTROL_MASK},
      {"Ctrl+Up", "Up", GDK_CONTROL_MASK},
      {"Ctrl+ArrowDown", "Down", GDK_CONTROL_MASK},
      {"Ctrl+ArrowLeft", "Left", GDK_CONTROL_MASK},
      {"Ctrl+Right", "Right", GDK_CONTROL_MASK},
      {"Ctrl+Minus", "minus", GDK_CONTROL_MASK},
      {"Ctrl+Equal", "equal", GDK_CONTROL_MASK},
      {"Ctrl+Comma", "comma", GDK_CONTROL_MASK},
      {"Ctrl+Period", "period", GDK_CONTROL_MASK},
      {"Ctrl+Slash", "slash", GDK_CONTROL_MASK},
      {"Ctrl+Backslash", "backslash", GDK_CONTROL_MASK},
      {"Ctrl+Semicolon", "semicolon", GDK_CONTROL_MASK},
      {"Ctrl+Quote", "apostrophe", GDK_CONTROL_MASK},
      {"Ctrl+Backquote", "grave", GDK_CONTROL_MASK},
      {"MediaPlayPause", "XF86AudioPlay", GdkModifierType{}},
      {"Ctrl+MediaTrackNext", "XF86AudioNext", GDK_CONTROL_MASK},
      {"Ctrl+MediaTrackPrevious", "XF86AudioPrev", GDK_CONTROL_MASK},
  };
  for (const auto& [hint, key, modifiers] : cases) {
    SCOPED_TRACE(hint);
    // The hint must follow a tab, as it does in an item's text.
    const auto keys = shortcut_keys(std::string("Item\t") + hint);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), key);
    std::string accelerator;
    // Every key but the last is a modifier: {"Control", "Alt", "Super", "P"} gives
    // "<Control><Alt><Super>P".
    for (std::size_t i = 0; i + 1 < keys.size(); ++i)
      accelerator += "<" + keys[i] + ">";
    accelerator += keys.back();
    guint parsed_key = 0;
    GdkModifierType parsed_modifiers{};
    // GTK leaves the key at 0 for a name it doesn't know, which the next check catches; the mask
    // must match exactly, with no extra modifier.
    gtk_accelerator_parse(accelerator.c_str(), &parsed_key, &parsed_modifiers);
    EXPECT_NE(parsed_key, 0u) << accelerator;
    EXPECT_EQ(parsed_modifiers, modifiers) << accelerator;
  }
}

class SniTrayTest : public ::testing::Test, protected SniFixture {
 protected:
  // Bus ids follow the build order, depth first: root 0, playpause 1, login 2, separator 3, the
  // disabled submenu 4, Solid 5 and its separator 6. Each click the tray delivers is logged by
  // item id in delivered_.
  void build(std::vector<std::uint8_t> png = tray_icon_png()) {
    Tray& tray = this->tray();
    play_ = tray.make_item("playpause", "Play / Pause\tCtrl+Alt+Win+P", true).value();
    // The expected layout shows login enabled and unchecked, and Solid checked.
    login_ = tray.make_check_item("login", "Open_at_Login", true, false).value();
    auto solid = tray.make_check_item("bg:solid", "Solid", true, true).value();
    auto background = tray.make_submenu("Back_ground", false, {solid, Separator{}}).value();
    auto menu = tray.make_menu({play_, login_, Separator{}, background}).value();
    auto built = tray.build_icon(
        {.id = "main",
         .icon_png = std::move(png),
         .tooltip = "Sample",
         .menu = menu,
         .on_menu_event = [this](App&, const std::string& id) { delivered_.push_back(id); }});
    ASSERT_TRUE(built.has_value()) << built.error().message;
  }

  // Every entry of the menu, depth first, as "id name=value ...".
  std::vector<std::string> lines(const MenuLayout& layout) {
    std::vector<std::string> lines;
    std::string line = std::to_string(layout.id);
    for (const auto& [name, value] : layout.properties)
      line += " " + name + "=" + value;
    lines.push_back(line);
    for (const auto& child : layout.children) {
      for (auto& below : this->lines(child))
        lines.push_back("  " + below);
    }
    return lines;
  }

  std::shared_ptr<MenuItem> play_;
  std::shared_ptr<CheckMenuItem> login_;
  std::vector<std::string> delivered_;
};

TEST_F(SniTrayTest, ExportsEveryEntryAsAPanelReadsIt) {
  build();
  auto menu = panel().menu(bus_name());
  ASSERT_TRUE(menu.has_value()) << menu.error().message;
  EXPECT_EQ(lines(*menu),
            (std::vector<std::string>{
                "0 children-display='submenu'",
                "  1 enabled=true label='Play / Pause' shortcut=[['Control', 'Alt', 'Super', 'P']]",
                "  2 enabled=true label='Open__at__Login' toggle-state=0 toggle-type='checkmark'",
                "  3 type='separator'",
                "  4 children-display='submenu' enabled=false label='Back__ground'",
                "    5 enabled=true label='Solid' toggle-state=1 toggle-type='checkmark'",
                "    6 type='separator'",
            }));

  // A part of the menu, some properties only.
  auto part = panel().menu(bus_name(), 4, 0, {"label", "toggle-state"});
  ASSERT_TRUE(part.has_value());
  // A node read at depth 0 carries no children, and the submenu has no toggle-state, so only its
  // label is left.
  EXPECT_EQ(lines(*part), std::vector<std::string>{"4 label='Back__ground'"});
  // The unknown id 77 is left out of the answer rather than failing it; Solid is found even though
  // it sits inside the submenu.
  auto group = panel().call(bus_name(), kMenuPath, kMenuInterface, "GetGroupProperties",
                            g_variant_new_parsed("([2, 5, 77], ['toggle-state'])"));
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(text_of(*group), "([(2, {'toggle-state': <0>}), (5, {'toggle-state': <1>})],)");
  auto property = panel().call(bus_name(), kMenuPath, kMenuInterface, "GetProperty",
                               g_variant_new("(is)", 1, "label"));
  ASSERT_TRUE(property.has_value());
  EXPECT_EQ(text_of(*property), "(<'Play / Pause'>,)");
  auto shown =
      panel().call(bus_name(), kMenuPath, kMenuInterface, "AboutToShow", g_variant_new("(i)", 4));
  ASSERT_TRUE(shown.has_value());
  // false: the layout needs no update before the submenu opens.
  EXPECT_EQ(text_of(*shown), "(false,)");
  // An unknown entry, or an unknown property of a known entry, gets an error answer.
  for (const char* parameters : {"(77, 'label')", "(1, 'no-such-property')"}) {
    EXPECT_FALSE(panel()
                     .call(bus_name(), kMenuPath, kMenuInterface, "GetProperty",
                           g_variant_new_parsed(parameters))
                     .has_value())
        << parameters;
  }
  // Asking for the layout below an unknown id fails as well.
  EXPECT_FALSE(panel().menu(bus_name(), 77).has_value());
  // "uint32 3" checks the type as well as the value, since text_of keeps type annotations.
  for (const auto& [name, value] :
       {std::pair{"Version", "uint32 3"}, {"TextDirection", "'ltr'"}, {"Status", "'normal'"}}) {
    auto read = panel().property(bus_name(), kMenuPath, kMenuInterface, name);
    ASSERT_TRUE(read.has_value()) << name;
    EXPECT_EQ(text_of(*read), value);
  }
}

TEST_F(SniTrayTest, ChangesAreSignalledAndTheHintGoesWithTheTab) {
  build();
  panel().listen(kMenuInterface);
  // The new text has no tab, so the entry loses its shortcut hint; the underscore still doubles in
  // the label.
  ASSERT_TRUE(play_->set_text("Pause_d").has_value());
  ASSERT_TRUE(login_->set_checked(true).has_value());
  // Both changes are made in one turn of the loop, so a single signal is awaited.
  ASSERT_TRUE(panel().wait_until([&] { return panel().heard().size() == 1; }));
  // Whatever was signalled before this answer has arrived by now: one signal for both changes,
  // made in one turn of the loop, and none for the layout, which never changed.
  auto reply = panel().call(bus_name(), kMenuPath, kMenuInterface, "GetLayout",
                            g_variant_new_parsed("(0, 0, @as [])"));
  ASSERT_TRUE(reply.has_value());
  const auto& heard = panel().heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].name, "ItemsPropertiesUpdated");
  // Each updated entry is sent with its full set of properties. The second part names removed
  // properties, and every entry here lists 'shortcut', login too, though it never had one.
  EXPECT_EQ(heard[0].parameters,
            "([(1, {'label': <'Pause__d'>, 'enabled': <true>}), (2, {'label': <'Open__at__Login'>, "
            "'enabled': <true>, 'toggle-type': <'checkmark'>, 'toggle-state': <1>})], "
            "[(1, ['shortcut']), (2, ['shortcut'])])");

  // A later change goes out on its own.
  ASSERT_TRUE(login_->set_checked(false).has_value());
  ASSERT_TRUE(panel().wait_until([&] { return panel().heard().size() == 2; }));
  EXPECT_EQ(panel().heard()[1].parameters,
            "([(2, {'label': <'Open__at__Login'>, 'enabled': <true>, 'toggle-type': "
            "<'checkmark'>, 'toggle-state': <0>})], [(2, ['shortcut'])])");

  // The layout agrees with the signal: entry 1 no longer has a shortcut.
  auto menu = panel().menu(bus_name(), 1, 0);
  ASSERT_TRUE(menu.has_value());
  EXPECT_FALSE(menu->properties.contains("shortcut"));
  EXPECT_EQ(menu->properties.at("label"), "'Pause__d'");
}

TEST_F(SniTrayTest, ClicksAnsweredAndOtherEventsIgnored) {
  build();
  // Only "clicked" reaches the handler; a hover is answered and dropped.
  ASSERT_TRUE(event(number("playpause"), "hovered").has_value());
  ASSERT_TRUE(event(number("bg:solid")).has_value());  // in a disabled submenu
  ASSERT_TRUE(event(0).has_value());                   // the menu itself
  ASSERT_TRUE(event(3).has_value());                   // a separator
  // None of the calls above reached the handler, though each was answered without error.
  EXPECT_TRUE(delivered_.empty());
  // EventGroup answers with the ids it couldn't find, here 88, and still delivers the valid clicks
  // on either side of it, in order.
  auto group = panel().call(
      bus_name(), kMenuPath, kMenuInterface, "EventGroup",
      g_variant_new_parsed("([(1, 'clicked', <0>, uint32 0), (88, 'clicked', <0>, uint32 0),"
                           " (2, 'clicked', <0>, uint32 0)],)"));
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(text_of(*group), "([88],)");
  EXPECT_EQ(delivered_, (std::vector<std::string>{"playpause", "login"}));
  // The click on the check item flipped it from unchecked to checked.
  EXPECT_EQ(login_->is_checked(), true);
}

TEST_F(SniTrayTest, TheItemShowsThePictureTheTooltipAndTheMenu) {
  // A 2 × 1 picture: opaque red, then half-transparent blue.
  auto pixbuf = adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, true, 8, 2, 1));
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  const guint8 rgba[] = {255, 0, 0, 255, 0, 0, 255, 128};
  // Exactly 8 bytes: one row of two RGBA pixels.
  std::copy(std::begin(rgba), std::end(rgba), pixels);
  gchar* buffer = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr));
  GCharPtr owned(buffer);
  build(std::vector<std::uint8_t>(buffer, buffer + size));

  // IconPixmap is ARGB in network order: opaque red (255, 0, 0, 255) becomes ff ff 00 00, and
  // half-transparent blue (0, 0, 255, 128) becomes 80 00 00 ff. The tooltip carries only its
  // title, and IconName is empty because the picture goes out as pixels.
  const std::pair<const char*, const char*> expected[] = {
      {"IconPixmap", "[(2, 1, [byte 0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff])]"},
      {"ToolTip", "('', @a(iiay) [], 'Sample', '')"},
      {"Id", "'com.example.sni-main'"},
      {"Title", "'Sample'"},
      {"Category", "'ApplicationStatus'"},
      {"Status", "'Active'"},
      {"IconName", "''"},
      {"ItemIsMenu", "true"},
      {"Menu", "objectpath '/MenuBar'"},
  };
  for (const auto& [name, value] : expected) {
    auto read = panel().property(bus_name(), kItemPath, kItemInterface, name);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().message;
    EXPECT_EQ(text_of(*read), value) << name;
  }
}

// Hosts that ignore ItemIsMenu (mate-panel, lxqt-panel, Plasma) call Activate on a left click
// and ContextMenu on a right one: both open the same menu, at the pointer. A middle click and
// the wheel open nothing, and no click on the icon is a click on an entry.
TEST_F(SniTrayTest, ActivateAndContextMenuOpenTheMenuAtThePointer) {
  build();
  // The menu widget the item opens; its toplevel window is mapped while the menu shows.
  GtkWidget* menu = tray().xembed_icon("main")->menu();
  GtkWidget* menu_window = gtk_widget_get_toplevel(menu);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  const auto open = [&] { return gtk_widget_get_mapped(menu_window) != 0; };
  const auto menu_origin = [&] {
    int x = -1;
    int y = -1;
    gdk_window_get_origin(gtk_widget_get_window(menu_window), &x, &y);
    return std::pair(x, y);
  };
  const auto call = [&](const char* method, GVariant* parameters) {
    auto answer = panel().call(bus_name(), kItemPath, kItemInterface, method, parameters);
    EXPECT_TRUE(answer.has_value()) << method << ": " << answer.error().message;
  };

  // Two different spots, so each method must move the menu to the current pointer rather than
  // reuse the last place.
  const std::pair<int, int> spots[] = {{300, 200}, {900, 640}};
  const char* methods[] = {"Activate", "ContextMenu"};
  for (std::size_t i = 0; i < std::size(methods); ++i) {
    SCOPED_TRACE(methods[i]);
    const auto [x, y] = spots[i];
    gdk_device_warp(pointer, gdk_screen_get_default(), x, y);
    // The host's coordinates are where it thinks the icon is: the pointer counts.
    call(methods[i], g_variant_new("(ii)", 5, 5));
    ASSERT_TRUE(panel().wait_until(open)) << "the menu never opened";
    EXPECT_EQ(menu_origin(), std::pair(x, y));
    // Closed and waited for before the next method, so each opening is seen afresh.
    gtk_menu_popdown(GTK_MENU(menu));
    ASSERT_TRUE(panel().wait_until([&] { return !open(); }));
  }

  // A middle click and a wheel turn; both must still be answered without error.
  call("SecondaryActivate", g_variant_new("(ii)", 10, 10));
  call("Scroll", g_variant_new("(is)", 1, "vertical"));
  // Answered after anything the calls above set off.
  ASSERT_TRUE(panel().menu(bus_name()).has_value());
  EXPECT_FALSE(open());
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(SniTrayTest, BuildingFailsWithoutAPictureOrABus) {
  auto menu = tray().make_menu({}).value();
  // Bytes that aren't a picture; the error must start by naming the tray icon image.
  const std::string not_png = "not a picture";
  auto unreadable =
      tray().build_icon({.id = "main", .icon_png = {not_png.begin(), not_png.end()}, .menu = menu});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message.starts_with("couldn't read the tray icon image: "))
      << unreadable.error().message;

  {
    orvelle::testing::ScopedEnv env;
    // A bus address at a path that doesn't exist, so connecting fails and no name for "main" is
    // kept.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvelle-bus");
    // Built without a menu, so the bus is the only thing left that can fail.
    auto no_bus = tray().build_icon({.id = "main", .icon_png = tray_icon_png()});
    ASSERT_FALSE(no_bus.has_value());
    EXPECT_FALSE(no_bus.error().message.empty());
    EXPECT_EQ(tray().bus_name("main"), std::nullopt);
  }
  // Neither attempt left an icon behind.
  EXPECT_TRUE(tray().build_icon({.id = "main", .icon_png = tray_icon_png()}));
}

TEST_F(SniTrayTest, AThousandClicksInABurstArriveInOrder) {
  build();
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    // Every third click, from i = 0, goes to login: 0, 3, ..., 999 makes 334 clicks.
    const char* id = i % 3 == 0 ? "login" : "playpause";
    expected.push_back(id);
    // Sent without waiting for answers, so many calls are in flight at once; the timestamp is i.
    panel().send(bus_name(), kMenuPath, kMenuInterface, "Event",
                 g_variant_new("(isvu)", number(id), "clicked", g_variant_new_int32(0),
                               static_cast<guint32>(i)));
  }
  ASSERT_TRUE(panel().wait_for_answers(1000));
  EXPECT_EQ(delivered_, expected);
  EXPECT_EQ(login_->is_checked(), false);  // 334 flips
  auto menu = panel().menu(bus_name());
  ASSERT_TRUE(menu.has_value());
  // The bus shows the same state: entry 2 is login, unchecked after an even number of flips.
  EXPECT_EQ(menu->find(2)->properties.at("toggle-state"), "0");
}

TEST_F(SniTrayTest, RegistersWithEachWatcherThatAppears) {
  // The fixture's watcher is stopped, so the icon is built with none on the bus.
  watcher()->stop();
  const auto watcher_gone = [&] {
    auto owned =
        panel().call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
    return owned && text_of(*owned) == "(false,)";
  };
  // Waits until the bus itself reports the watcher's name as free.
  ASSERT_TRUE(panel().wait_until(watcher_gone));
  panel().listen(kWatcherInterface);
  build();  // no watcher yet: the icon waits for one
  // The watcher's signals name an item by its bus name and object path joined.
  const std::string item = bus_name() + kItemPath;
  // True when the signal with that item as its only argument was heard exactly `times` times in
  // all.
  const auto heard = [&](const char* signal, const std::string& item, std::size_t times) {
    std::size_t count = 0;
    for (const auto& heard : panel().heard()) {
      if (heard.name == signal && heard.parameters == "('" + item + "',)") ++count;
    }
    return count == times;
  };
  const auto registered = [&](std::size_t times) {
    return heard("StatusNotifierItemRegistered", item, times);
  };

  auto& watcher = this->watcher();
  // A new watcher appears while the icon waits, and exactly one registration is expected.
  watcher = std::make_unique<WatcherStandIn>();
  ASSERT_TRUE(panel().wait_until([&] { return registered(1); }));
  auto items = panel().property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                kWatcherInterface, "RegisteredStatusNotifierItems");
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(text_of(*items), "['" + item + "']");

  // A watcher that restarts learns of the icon again.
  watcher->stop();
  watcher = std::make_unique<WatcherStandIn>();
  // The main item's registrations reach two, one for each watcher.
  ASSERT_TRUE(panel().wait_until([&] { return registered(2); }));

  // An icon that goes leaves the bus, and the watcher drops it.
  std::string other_item;
  {
    // A second tray on the same app, owning its own bus name and destroyed at the closing brace.
    TheTray other(app());
    ASSERT_TRUE(other.build_icon({.id = "other", .icon_png = tray_icon_png()}));
    other_item = other.bus_name("other").value() + kItemPath;
    ASSERT_TRUE(
        panel().wait_until([&] { return heard("StatusNotifierItemRegistered", other_item, 1); }));
  }
  // Once that tray is gone, its name leaves the bus and the watcher drops its item.
  ASSERT_TRUE(
      panel().wait_until([&] { return heard("StatusNotifierItemUnregistered", other_item, 1); }));
  // The main item was never dropped.
  EXPECT_TRUE(heard("StatusNotifierItemUnregistered", item, 0));
}

}  // namespace
}  // namespace orvelle::platform::sni

namespace orvelle::testing {
// Runs the shared TrayContract tests against this backend, through shown, activate and
// activate_unknown.
INSTANTIATE_TYPED_TEST_SUITE_P(Sni, TrayContract, platform::sni::SniTrayBackend);
}  // namespace orvelle::testing
