// The tray where no StatusNotifierItem host runs: its icon in a real XEmbed system tray
// (Debian's trayer) under the private X server, clicked with xdotool, its menu a GTK menu; and
// the icon moving between the XEmbed tray and a StatusNotifierWatcher as they come and go.
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/linux/gtk/tray_gtk.h"
#include "backends/linux/sni/status_notifier_icon.h"
#include "backends/linux/xembed/xembed_icon.h"
#include "backends/sim/shell_sim.h"
#include "config/icons.h"
#include "gtk/xembed_tray.h"
#include "support/gtk_display.h"
#include "support/panel.h"
#include "support/tray_contract.h"

namespace orvelle::platform::gtk {
namespace {

using orvelle::testing::gtk_ready;
using orvelle::testing::Panel;
using orvelle::testing::ShownItem;
using orvelle::testing::Trayer;
using orvelle::testing::WatcherStandIn;
using orvelle::testing::XServer;

constexpr char kIconClass[] = "com.example.xembed-main.com.example.xembed-main";

Context test_context() {
  Context context;
  context.identity = {.product_name = "Sample",
                      .version = "1.2.3",
                      .identifier = "com.example.xembed",
                      .package_name = "sample"};
  return context;
}

// The tray under test with an app for its handlers, all on the test's thread, which runs the
// default main context while the panel waits.
class XembedFixture {
 public:
  XembedFixture()
      : ready_(gtk_ready()), app_(sim::SimApp::build({}, test_context()).value()), tray_(*app_) {}

  DesktopTray& tray() { return tray_; }
  Panel& panel() { return panel_; }
  XServer& x() { return x_; }

  std::shared_ptr<xembed::XembedIcon> icon() { return tray_.xembed_icon("main"); }
  // The icon once a tray has embedded it; null when none did.
  std::shared_ptr<xembed::XembedIcon> docked_icon() {
    auto icon = this->icon();
    if (!icon || !panel_.wait_until([&] { return icon->embedded(); })) return nullptr;
    return icon;
  }
  GtkWidget* widget(std::string_view item_id) {
    auto node = tray_.menu_node(item_id);
    return node ? icon()->entry_widget(*node) : nullptr;
  }

 private:
  bool ready_;
  std::shared_ptr<sim::SimApp> app_;
  DesktopTray tray_;
  Panel panel_;
  XServer x_;
};

// ---- The tray's contract, on the XEmbed icon in trayer ----

class XembedTrayBackend : public XembedFixture {
 public:
  XembedTrayBackend() { EXPECT_TRUE(trayer_.ready()); }

  std::optional<ShownItem> shown(std::string_view id) {
    auto icon = docked_icon();
    if (!icon) {
      ADD_FAILURE() << "the icon never docked in the tray";
      return std::nullopt;
    }
    auto node = tray().menu_node(id);
    if (!node) return std::nullopt;
    GtkWidget* widget = icon->entry_widget(*node);
    std::optional<bool> checked;
    if (GTK_IS_CHECK_MENU_ITEM(widget)) {
      checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    }
    return ShownItem{.text = icon->shown_label(*node),
                     .enabled = static_cast<bool>(gtk_widget_get_sensitive(widget)),
                     .checked = checked};
  }
  // The item's "activate", as GTK emits it when the user chooses the item.
  void activate(std::string_view id) {
    GtkWidget* item = widget(id);
    ASSERT_NE(item, nullptr) << id;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
  }
  // A separator is the one entry whose activation names no item.
  void activate_unknown() {
    const auto& nodes = icon()->record().nodes;
    for (std::size_t node = 1; node < nodes.size(); ++node) {
      if (std::holds_alternative<Separator>(*nodes[node].entry)) {
        gtk_menu_item_activate(GTK_MENU_ITEM(icon()->entry_widget(node)));
        return;
      }
    }
    ADD_FAILURE() << "the menu has no separator";
  }

 private:
  Trayer trayer_;
};

// ---- What only the XEmbed tray shows ----

class XembedTrayTest : public ::testing::Test, protected XembedFixture {
 protected:
  void build() {
    Tray& tray = this->tray();
    play_ = tray.make_item("playpause", "Play / Pause\tCtrl+Alt+Win+P", true).value();
    react_ = tray.make_check_item("react", "React_to Music", true, true).value();
    auto glow = tray.make_check_item("bg:glow", "Glow", true, false).value();
    auto locked = tray.make_item("locked", "Locked", false).value();
    auto background = tray.make_submenu("Background", true, {glow, Separator{}, locked}).value();
    auto menu = tray.make_menu({play_, react_, Separator{}, background}).value();
    auto built = tray.build_icon(
        {.id = "main",
         .icon_png = tray_icon_png(),
         .tooltip = "Sample",
         .menu = menu,
         .on_menu_event = [this](App&, const std::string& id) { delivered_.push_back(id); }});
    ASSERT_TRUE(built.has_value()) << built.error().message;
  }

  // The icon's window in the tray, as the X server has it: 0 when it is not shown there.
  ::Window icon_in_tray() {
    const auto windows = x().find(kIconClass);
    if (windows.size() != 1 || !x().viewable(windows[0])) return 0;
    if (!x().inside(windows[0], orvelle::testing::Trayer::kWmClass)) return 0;
    return windows[0];
  }

  // Clicks the icon in the tray, as a user does, and waits for its menu to open.
  bool open(::Window icon) {
    auto place = x().on_screen(icon);
    if (!place) return false;
    const auto& box = *place;
    if (!orvelle::testing::click_at(box[0] + box[2] / 2, box[1] + box[3] / 2)) return false;
    return panel().wait_until([&] { return gtk_widget_get_mapped(this->icon()->menu()); });
  }

  // Clicks the entry labelled `label` of an open menu, as a user does, where the X server
  // shows the menu.
  bool click(const std::string& label) {
    std::optional<orvelle::testing::MenuEntryPlace> place;
    if (!panel().wait_until([&] {
          place = orvelle::testing::menu_entry_on_screen(label);
          return place.has_value();
        })) {
      return false;
    }
    if (x().top_level(x().window_at(place->x, place->y)) != place->menu_window) return false;
    return orvelle::testing::click_at(place->x, place->y);
  }

  std::shared_ptr<MenuItem> play_;
  std::shared_ptr<CheckMenuItem> react_;
  std::vector<std::string> delivered_;
};

TEST_F(XembedTrayTest, TheIconDocksInTheTrayAndItsMenuOpensOnAClick) {
  Trayer trayer;
  ASSERT_TRUE(trayer.ready());
  build();
  auto icon = docked_icon();
  ASSERT_NE(icon, nullptr) << "the icon never docked in trayer";
  ::Window window = 0;
  ASSERT_TRUE(panel().wait_until([&] { return (window = icon_in_tray()) != 0; }));
  EXPECT_EQ(window, icon->x11_window());

  // A plain item.
  ASSERT_TRUE(open(window));
  ASSERT_TRUE(click("Play / Pause"));
  ASSERT_TRUE(panel().wait_until([&] { return delivered_.size() == 1; }));
  EXPECT_EQ(delivered_, std::vector<std::string>{"playpause"});
  EXPECT_TRUE(panel().wait_until([&] { return !gtk_widget_get_mapped(icon->menu()); }));

  // A check item: the mark flips before the handler runs, and the menu shows it.
  ASSERT_TRUE(open(window));
  ASSERT_TRUE(click("React_to Music"));
  ASSERT_TRUE(panel().wait_until([&] { return delivered_.size() == 2; }));
  EXPECT_EQ(delivered_.back(), "react");
  EXPECT_EQ(react_->is_checked(), false);
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget("react"))));

  // An item of a submenu, which opens when its title is clicked.
  ASSERT_TRUE(open(window));
  ASSERT_TRUE(click("Background"));
  ASSERT_TRUE(click("Glow"));
  ASSERT_TRUE(panel().wait_until([&] { return delivered_.size() == 3; }));
  EXPECT_EQ(delivered_.back(), "bg:glow");
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget("bg:glow"))));
}

// Every critical GTK, GDK and GObject log while it lives (GTK has no other way of saying that a
// call went wrong).
class GtkCriticals {
 public:
  GtkCriticals() {
    for (const char* domain : kDomains) {
      handlers_.push_back(g_log_set_handler(domain, G_LOG_LEVEL_CRITICAL, &on_critical, this));
    }
  }
  ~GtkCriticals() {
    for (std::size_t each = 0; each < handlers_.size(); ++each)
      g_log_remove_handler(kDomains[each], handlers_[each]);
  }
  GtkCriticals(const GtkCriticals&) = delete;
  GtkCriticals& operator=(const GtkCriticals&) = delete;

  const std::vector<std::string>& heard() const { return heard_; }

 private:
  static constexpr const char* kDomains[] = {"Gtk", "Gdk", "GLib-GObject"};
  static void on_critical(const gchar* domain, GLogLevelFlags, const gchar* message,
                          gpointer self) {
    static_cast<GtkCriticals*>(self)->heard_.push_back(std::string(domain) + ": " + message);
  }
  std::vector<guint> handlers_;
  std::vector<std::string> heard_;
};

// What GTK takes in of the window the icon shows in now: its map and configure events.
class IconWindowEvents {
 public:
  explicit IconWindowEvents(const xembed::XembedIcon& icon) {
    GdkWindow* window =
        gdk_x11_window_lookup_for_display(gdk_display_get_default(), icon.x11_window());
    gpointer widget = nullptr;
    if (window != nullptr) gdk_window_get_user_data(window, &widget);
    if (!GTK_IS_WIDGET(widget)) return;
    // Held, so that the handlers can go after the icon's window has.
    widget_ = retain(G_OBJECT(widget));
    const auto count = +[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
      ++*static_cast<int*>(count);
      return false;  // GTK's own handling goes on
    };
    handlers_ = {g_signal_connect(widget, "map-event", G_CALLBACK(count), &maps_),
                 g_signal_connect(widget, "configure-event", G_CALLBACK(count), &configures_)};
  }
  ~IconWindowEvents() {
    for (gulong handler : handlers_)
      g_signal_handler_disconnect(widget_.get(), handler);
  }
  IconWindowEvents(const IconWindowEvents&) = delete;
  IconWindowEvents& operator=(const IconWindowEvents&) = delete;

  bool found() const { return widget_.get() != nullptr; }
  int maps() const { return maps_; }
  int configures() const { return configures_; }

 private:
  GObjectRef<GObject> widget_;
  std::vector<gulong> handlers_;
  int maps_ = 0;
  int configures_ = 0;
};

// A tray lays its icons out again whenever it likes (an icon comes or goes, the panel changes
// size), each time moving or resizing the icon's window; fluxbox's tray does so seconds after
// the icon docks. However the icon was shown (from the start, or taken out of the tray and
// shown again before the tray answered), GTK takes that in without a critical.
TEST_F(XembedTrayTest, TheTrayLayingTheIconOutAgainLeavesGtkNothingToComplainOf) {
  Trayer trayer;
  ASSERT_TRUE(trayer.ready());
  GtkCriticals criticals;
  // Once the icon shows in the tray and GTK has heard of it, the tray moves the icon's window
  // about and back, as new layouts of its own do; true once GTK has taken each move in.
  const auto laid_out_again = [&](const std::shared_ptr<xembed::XembedIcon>& icon,
                                  const IconWindowEvents& events) {
    if (!events.found()) return false;
    if (!panel().wait_until([&] {
          return icon->embedded() && icon_in_tray() != 0 && events.maps() > 0 &&
                 events.configures() > 0;
        })) {
      return false;
    }
    for (int offset : {1, 2, 0}) {
      const int configures = events.configures();
      XMoveWindow(x().get(), icon->x11_window(), offset, offset);
      XFlush(x().get());
      if (!panel().wait_until([&] { return events.configures() > configures; })) return false;
    }
    return true;
  };

  build();
  {
    // (GTK hears of the window's events only once the main loop runs, after build)
    const IconWindowEvents events(*icon());
    ASSERT_TRUE(laid_out_again(icon(), events)) << "the icon never docked in trayer";
  }
  EXPECT_EQ(criticals.heard(), std::vector<std::string>{}) << "shown from the start";

  // A watcher comes and goes twice before the tray answered.
  auto icon = this->icon();
  for (int round = 0; round < 2; ++round) {
    icon->set_shown(false);
    icon->set_shown(true);
  }
  {
    const IconWindowEvents events(*icon);
    ASSERT_TRUE(laid_out_again(icon, events)) << "the icon never docked again";
  }
  EXPECT_EQ(criticals.heard(), std::vector<std::string>{}) << "shown again";
}

TEST_F(XembedTrayTest, TextsAndKeyHintsAsTheMenuShowsThem) {
  Trayer trayer;
  build();
  auto icon = docked_icon();
  ASSERT_NE(icon, nullptr);
  const std::size_t node = *tray().menu_node("playpause");
  struct Case {
    const char* text;
    const char* label;
    const char* key_hint;
  } cases[] = {
      {"Play / Pause\tCtrl+Alt+Win+P", "Play / Pause", "Ctrl+Alt+Win+P"},
      {"Play / Pause", "Play / Pause", ""},
      {"Big_Deal\tShift+F5", "Big_Deal", "Shift+F5"},
      {"Trailing tab\t", "Trailing tab", ""},
      {"Two\ttabs\tX", "Two", "tabs\tX"},
  };
  for (const auto& [text, label, key_hint] : cases) {
    ASSERT_TRUE(play_->set_text(text).has_value());
    EXPECT_EQ(icon->shown_label(node), label) << text;
    EXPECT_EQ(icon->shown_key_hint(node), key_hint) << text;
  }
  // An underscore is shown as it is, not taken as a mnemonic.
  EXPECT_EQ(icon->shown_label(*tray().menu_node("react")), "React_to Music");
}

TEST_F(XembedTrayTest, TheIconShowsThroughAWatcherWhileOneIsOnTheBus) {
  Trayer trayer;
  ASSERT_TRUE(trayer.ready());
  panel().listen(sni::kWatcherName);
  const auto registered = [&](std::size_t times) {
    std::size_t count = 0;
    for (const auto& heard : panel().heard())
      count += heard.name == "StatusNotifierItemRegistered";
    return count == times;
  };

  // Built with a watcher on the bus: only the StatusNotifierItem shows.
  auto watcher = std::make_unique<WatcherStandIn>();
  build();
  ASSERT_TRUE(panel().wait_until([&] { return registered(1); }));
  auto icon = this->icon();
  EXPECT_FALSE(icon->shown());
  EXPECT_EQ(icon_in_tray(), 0u);

  // The watcher goes: the icon docks in the XEmbed tray.
  watcher->stop();
  ASSERT_TRUE(panel().wait_until([&] { return icon_in_tray() != 0; }));
  EXPECT_TRUE(icon->embedded());

  // A watcher comes back: the icon leaves the XEmbed tray and registers with the watcher.
  watcher = std::make_unique<WatcherStandIn>();
  ASSERT_TRUE(panel().wait_until([&] { return registered(2) && icon_in_tray() == 0; }));
  EXPECT_FALSE(icon->shown());

  // One desktop's panels give way to another's: the XEmbed tray ends with the icon in it, then
  // a watcher comes. The icon's window went with the tray's; taking the icon out of the tray
  // must not end the program over it.
  watcher->stop();
  ASSERT_TRUE(panel().wait_until([&] { return icon_in_tray() != 0; }));
  trayer.stop();
  ASSERT_TRUE(panel().wait_until([&] { return !icon->embedded(); }));
  watcher = std::make_unique<WatcherStandIn>();
  ASSERT_TRUE(panel().wait_until([&] { return registered(3); }));
  EXPECT_FALSE(icon->shown());
  gdk_display_sync(gdk_display_get_default());  // any X error has reached its handler
  EXPECT_TRUE(play_->set_text("Still here").has_value());
}

}  // namespace
}  // namespace orvelle::platform::gtk

namespace orvelle::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Xembed, TrayContract, platform::gtk::XembedTrayBackend);
}  // namespace orvelle::testing
