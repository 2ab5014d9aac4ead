// The real program in demo mode on the real shell, driven through its tray menu on the session
// bus as a desktop panel drives it: the menu as exported, a background chosen and seen by the
// page, a burst of clicks, Quit, and an update check from the menu with its real dialog.
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/linux/gtk/shell_gtk.h"
#include "gtk/xembed_tray.h"
#include "integration/update_fixture.h"
#include "support/gtk_page.h"
#include "support/panel.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "util/channel.h"

// Last: Xlib's macros (None, Bool, Status, …) would clash with the names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace orvelle {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::gtk::GtkApp;
using testing::MenuLayout;
using testing::Panel;

constexpr auto kPatience = 60s;
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

// A main context of the calling thread's own for as long as it lives, so that a panel made
// here runs beside the program's main loop.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

 private:
  GMainContext* context_;
};

// Each entry as a panel shows it: "---" for a separator, "[x] " or "[ ] " before a check item,
// " >" after a submenu's title, "(disabled)" and the key hint after the label; submenu entries
// indented.
void describe(const MenuLayout& menu, const std::string& indent, std::vector<std::string>& lines) {
  for (const auto& entry : menu.children) {
    if (entry.separator()) {
      lines.push_back(indent + "---");
      continue;
    }
    std::string line = indent;
    if (auto checked = entry.checked()) line += *checked ? "[x] " : "[ ] ";
    line += entry.label();
    if (!entry.children.empty()) line += " >";
    if (!entry.enabled()) line += " (disabled)";
    if (auto keys = entry.properties.find("shortcut"); keys != entry.properties.end()) {
      line += " " + keys->second;
    }
    lines.push_back(line);
    describe(entry, indent + "  ", lines);
  }
}

// The program's icon as a panel finds it: through the watcher it registered with.
class TrayClient {
 public:
  TrayClient() {
    panel_.listen(kWatcher);
    bus_name_ = registered();
    if (bus_name_.empty()) {
      panel_.wait_until([&] {
        for (const auto& heard : panel_.heard()) {
          if (heard.name == "StatusNotifierItemRegistered") return true;
        }
        return false;
      });
      bus_name_ = registered();
    }
  }

  bool found() const { return !bus_name_.empty(); }

  Result<MenuLayout> menu() { return panel_.menu(bus_name_); }

  // A property of the icon itself, in GVariant text form.
  std::string item_property(const char* name) {
    auto value =
        panel_.property(bus_name_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
    if (!value) return "error: " + value.error().message;
    return testing::text_of(value->get(), false);
  }

  // A click on the icon as a host that ignores ItemIsMenu passes it on ("Activate" for the left
  // button, "ContextMenu" for the right); waits for the answer.
  Result<> click_icon(const char* method) {
    auto answer = panel_.call(bus_name_, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                              method, g_variant_new("(ii)", 0, 0));
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

  // Clicks the entry with `label`, as a user's click on it reaches the program; waits for the
  // answer.
  Result<> click(const std::string& label) {
    auto id = id_of(label);
    if (!id) return std::unexpected(id.error());
    auto answer = panel_.call(bus_name_, "/MenuBar", "com.canonical.dbusmenu", "Event",
                              event(*id, "clicked"));
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

  // Sends `count` clicks on the entry with `label` in one EventGroup call, as a panel may batch
  // them; waits for the answer.
  Result<> click_group(const std::string& label, int count) {
    auto id = id_of(label);
    if (!id) return std::unexpected(id.error());
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    for (int i = 0; i < count; ++i) {
      g_variant_builder_add(&events, "(isvu)", *id, "clicked", g_variant_new_int32(0), 0u);
    }
    auto answer = panel_.call(bus_name_, "/MenuBar", "com.canonical.dbusmenu", "EventGroup",
                              g_variant_new("(@a(isvu))", g_variant_builder_end(&events)));
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

  // Sends `count` clicks on the entries named, in turn, without waiting between them; returns
  // once every one has been answered.
  Result<> burst(const std::vector<std::string>& labels, int count) {
    std::vector<std::int32_t> ids;
    for (const auto& label : labels) {
      auto id = id_of(label);
      if (!id) return std::unexpected(id.error());
      ids.push_back(*id);
    }
    const std::size_t before = panel_.answered();
    for (int i = 0; i < count; ++i) {
      panel_.send(bus_name_, "/MenuBar", "com.canonical.dbusmenu", "Event",
                  event(ids[static_cast<std::size_t>(i) % ids.size()], "clicked"));
    }
    if (!panel_.wait_for_answers(before + count)) {
      return fail("the program stopped answering after " +
                  std::to_string(panel_.answered() - before) + " of " + std::to_string(count) +
                  " clicks");
    }
    return {};
  }

 private:
  static GVariant* event(std::int32_t id, const char* name) {
    return g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u);
  }

  std::string registered() {
    auto items = panel_.property(kWatcher, "/StatusNotifierWatcher", kWatcher,
                                 "RegisteredStatusNotifierItems");
    if (!items || g_variant_n_children(items->get()) == 0) return {};
    const char* item = nullptr;
    g_variant_get_child(items->get(), 0, "&s", &item);
    const std::string text = item;
    return text.substr(0, text.find('/'));
  }

  Result<std::int32_t> id_of(const std::string& label) {
    auto layout = menu();
    if (!layout) return std::unexpected(layout.error());
    auto entry = layout->find_label(label);
    if (!entry) return fail("no entry " + label);
    return entry->id;
  }

  Panel panel_;
  std::string bus_name_;
};

// Resolves once the page shows the background named `wanted`.
std::string background_shown(const std::string& wanted) {
  return "const wanted = " + json(wanted).dump() + R"JS(;
  const shown = () => document.body.getAttribute("data-background");
  if (shown() !== wanted) {
    await new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (shown() === wanted) {
          observer.disconnect();
          resolve();
        }
      });
      observer.observe(document.body, { attributes: true });
    });
  }
  return shown();
)JS";
}

// The settings file's document; a discarded value when it is missing or not JSON.
json read_json(const std::filesystem::path& path) {
  return json::parse(testing::read_file(path), nullptr, false);
}

// Another X client that hears of every window mapped and unmapped on the screen.
class ScreenWatch {
 public:
  ScreenWatch() : display_(XOpenDisplay(nullptr)) {
    EXPECT_NE(display_, nullptr) << "no X display";
    if (display_ != nullptr)
      XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  }
  ~ScreenWatch() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  unsigned long root() const { return DefaultRootWindow(display_); }
  // Hears of the window's own changes too.
  void watch(unsigned long window) {
    XSelectInput(display_, window, StructureNotifyMask);
    XSync(display_, False);
  }
  bool viewable(unsigned long window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }
  // The window a click at (x, y) goes to: the root when the desktop gets it.
  unsigned long under(int x, int y) {
    int at_x = 0;
    int at_y = 0;
    ::Window child = 0;
    const ::Window root = DefaultRootWindow(display_);
    XTranslateCoordinates(display_, root, root, x, y, &at_x, &at_y, &child);
    return child == 0 ? root : child;
  }
  // Hears of changes of the window's input region too.
  void watch_shape(unsigned long window) {
    XShapeSelectInput(display_, window, ShapeNotifyMask);
    XSync(display_, False);
  }
  // The window's parent: the window manager's frame around it, or the root.
  unsigned long parent(unsigned long window) {
    ::Window root = 0;
    ::Window up = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, window, &root, &up, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    return up;
  }
  // Where the window's top-left corner is on the screen.
  std::pair<int, int> origin(unsigned long window) {
    int x = 0;
    int y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  // Until `done` holds, asked again at every window mapped or unmapped; each of those is handed
  // to `heard` first.
  bool wait_until(const std::function<bool()>& done,
                  const std::function<void(const XEvent&)>& heard = {}) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (heard) heard(event);
      }
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd wake{.fd = ConnectionNumber(display_), .events = POLLIN};
      ::poll(&wake, 1, static_cast<int>(left.count()));
    }
    return true;
  }

 private:
  Display* display_;
};

// Main thread: whether one of the program's menus is on screen (the web engine's own menu is
// a popup window of the program's).
bool shows_a_menu_of_ours() {
  bool shown = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* each = windows; each != nullptr; each = each->next) {
    auto* window = GTK_WINDOW(each->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      shown = true;
    }
  }
  g_list_free(windows);
  return shown;
}

// Main thread: whether `xid` is a window of the program's own.
bool is_ours(unsigned long xid) {
  return gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid) != nullptr;
}

// Pointer and clicks as a user makes them, at a point of the screen.
void pointer(std::vector<std::string> actions) {
  actions.insert(actions.begin(), "xdotool");
  const auto done = testing::run_command(actions);
  ASSERT_EQ(done.exit_code, 0) << ::testing::PrintToString(actions) << ": " << done.output;
}

// Records every pointer event the page gets, and answers where the play button's centre is.
constexpr char kWatchPointer[] = R"JS(
  window.seenEvents = [];
  for (const type of ["mousemove", "mousedown", "mouseup", "click", "contextmenu"]) {
    document.addEventListener(type, () => seenEvents.push(type), true);
  }
  const button = document.getElementById("playpause").getBoundingClientRect();
  return [Math.round(button.left + button.width / 2), Math.round(button.top + button.height / 2)];
)JS";

// Resolves once the player reports itself paused (the page's own display does not count).
constexpr char kListenForPause[] = R"JS(
  window.pausedByPlayer = new Promise((resolve) => {
    window.listening = nativeBridge.event.listen("now-playing", (event) => {
      if (event.payload && event.payload.playing === false) resolve(true);
    });
  });
  await window.listening;
  return true;
)JS";

// Resolves once the page has had an event of `type`, after the engine has finished handling it.
std::string page_got(const std::string& type) {
  return "const type = " + json(type).dump() + R"JS(;
  if (!seenEvents.includes(type)) {
    await new Promise((resolve) => document.addEventListener(type, resolve, { once: true }));
  }
  await new Promise((resolve) => setTimeout(resolve, 0));
  return seenEvents.includes(type);
)JS";
}

class TrayProgram : public testing::UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    env_.unset("ORVELLE_DEMO_TRACK");
    watcher_.emplace();
  }

  std::filesystem::path settings_file() const { return temp_ / "orvelle-demo" / "settings.json"; }

  // The real program in demo mode, with `drive` and a panel's main context of its own beside it.
  int run(std::function<void(std::weak_ptr<GtkApp>)> drive,
          std::function<void(platform::Context&)> configure = {}) {
    return testing::run_program(
        [&](std::weak_ptr<GtkApp> app) {
          ThreadContext own_context;
          drive(std::move(app));
          return ended_by_drive_.load();
        },
        [&](platform::Context& context) {
          context.run_mode = platform::RunMode::Demo;
          if (configure) configure(context);
        });
  }

  // The page shows the background `value`, and the settings file holds it.
  void expect_background(const std::weak_ptr<GtkApp>& weak, const std::string& value) {
    if (auto app = weak.lock()) {
      auto shown = testing::run_in_page(app, "main", background_shown(value), kPatience);
      ASSERT_TRUE(shown.has_value()) << shown.error().message;
      EXPECT_EQ(*shown, value);
    }
    auto stored = read_json(settings_file());
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["background"], value);
  }

  std::optional<testing::WatcherStandIn> watcher_;
  std::atomic<bool> ended_by_drive_ = false;
};

TEST_F(TrayProgram, APanelReadsTheMenuChoosesABackgroundAndQuits) {
  const int code = run([&](std::weak_ptr<GtkApp> weak) {
    TrayClient tray;
    ASSERT_TRUE(tray.found()) << "the program's icon never registered with the watcher";

    EXPECT_EQ(tray.item_property("Id"), "'com.getorvelle.app-main'");
    EXPECT_EQ(tray.item_property("ToolTip"), "('', [], 'Orvelle', '')");
    // The embedded picture, 32 x 32 ARGB.
    const std::string pixmap = tray.item_property("IconPixmap");
    EXPECT_TRUE(pixmap.starts_with("[(32, 32, [0x")) << pixmap;
    EXPECT_EQ(std::count(pixmap.begin(), pixmap.end(), ','), 2 + 32 * 32 * 4 - 1);

    auto menu = tray.menu();
    ASSERT_TRUE(menu.has_value()) << menu.error().message;
    std::vector<std::string> lines;
    describe(*menu, "", lines);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Play / Pause [['Control', 'Alt', 'Super', 'P']]",
                         "Next Track [['Control', 'Alt', 'Super', 'bracketright']]",
                         "Previous Track [['Control', 'Alt', 'Super', 'bracketleft']]",
                         "---",
                         "Background >",
                         "  [x] Aurora",
                         "  [ ] Glow",
                         "  [ ] Wave",
                         "  [ ] Solid Color",
                         "Colors >",
                         "  [ ] 1 Color",
                         "  [ ] 2 Colors",
                         "  [x] 3 Colors",
                         "Motion >",
                         "  [ ] Subtle",
                         "  [ ] Calm",
                         "  [x] Normal",
                         "  [ ] Wild",
                         "[x] React to Music",
                         "---",
                         "[x] Show on Desktop",
                         "[ ] Clickable Controls (covers desktop icons)",
                         "[x] Keyboard Shortcuts",
                         "Hide When Paused >",
                         "  [x] After 1 Minute",
                         "  [ ] After 10 Minutes",
                         "  [ ] Never",
                         "[ ] Open at Login",
                         "---",
                         "Orvelle 0.1.0 (disabled)",
                         "Check for Updates\u2026",
                         "Quit Orvelle",
                     }));

    // The choice reaches the page as the "settings" event, and the settings file.
    ASSERT_TRUE(tray.click("Glow").has_value());
    expect_background(weak, "glow");
    menu = tray.menu();
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(menu->find_label("Glow")->checked(), true);
    EXPECT_EQ(menu->find_label("Aurora")->checked(), false);

    // A burst of clicks through the four backgrounds and on React to Music, as fast as the bus
    // carries them: every one is answered and handled in order, and the file stays whole.
    const std::vector<std::pair<std::string, std::string>> burst = {{"Glow", "glow"},
                                                                    {"Wave", "wave"},
                                                                    {"Solid Color", "solid"},
                                                                    {"Aurora", "aurora"},
                                                                    {"React to Music", ""}};
    const int clicks = 999;
    std::string last_background;
    bool react = true;
    for (int i = 0; i < clicks; ++i) {
      const auto& [label, value] = burst[static_cast<std::size_t>(i) % burst.size()];
      if (value.empty())
        react = !react;
      else
        last_background = value;
    }
    std::vector<std::string> labels;
    for (const auto& each : burst)
      labels.push_back(each.first);
    ASSERT_TRUE(tray.burst(labels, clicks).has_value());
    // The main loop answers this after it has handled every click before it.
    menu = tray.menu();
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(menu->find_label("React to Music")->checked(), react);
    auto stored = read_json(settings_file());
    ASSERT_TRUE(stored.is_object()) << "the settings file was damaged";
    EXPECT_EQ(stored["background"], last_background);
    EXPECT_EQ(stored["reactToMusic"], react);
    if (auto app = weak.lock()) {
      // The page runs the burst's hundreds of "settings" events first, each in turn: on a loaded
      // machine that takes minutes.
      auto shown = testing::run_in_page(app, "main", background_shown(last_background),
                                        std::chrono::minutes(5));
      EXPECT_TRUE(shown.has_value()) << shown.error().message;
    }

    ended_by_drive_ = true;
    ASSERT_TRUE(tray.click("Quit Orvelle").has_value());
  });
  EXPECT_EQ(code, 0);
}

// Clicks the entry labelled `label` of an open menu of the program where the X server shows it;
// false when no such entry comes on screen.
bool click_menu_entry(testing::XServer& x, const std::weak_ptr<GtkApp>& weak,
                      const std::string& label) {
  std::optional<testing::MenuEntryPlace> place;
  const bool shown = x.wait_until([&] {
    auto app = weak.lock();
    auto found =
        app ? app->run_on_main_and_wait([&] { return testing::menu_entry_on_screen(label); })
            : fail("the program ended");
    place = found ? *found : std::nullopt;
    return place && x.top_level(x.window_at(place->x, place->y)) == place->menu_window;
  });
  return shown && testing::click_at(place->x, place->y);
}

TEST_F(TrayProgram, WithoutAWatcherTheIconSitsInAnXembedTrayAndItsMenuWorks) {
  watcher_.reset();
  testing::Trayer trayer;
  ASSERT_TRUE(trayer.ready());
  const int code = run([&](std::weak_ptr<GtkApp> weak) {
    testing::XServer x;
    const ::Window icon = testing::wait_for_docked(
        x, "com.getorvelle.app-main.com.getorvelle.app-main", testing::Trayer::kWmClass);
    ASSERT_NE(icon, 0u) << "the program's icon never docked in trayer";

    // Menus are windows of their own on the root.
    x.watch(x.root(), SubstructureNotifyMask);
    const auto click_icon = [&] {
      auto box = x.on_screen(icon);
      return box && testing::click_at((*box)[0] + (*box)[2] / 2, (*box)[1] + (*box)[3] / 2);
    };
    const auto click_entry = [&](const std::string& label) {
      return click_menu_entry(x, weak, label);
    };

    ASSERT_TRUE(click_icon());
    ASSERT_TRUE(click_entry("Background"));
    ASSERT_TRUE(click_entry("Glow"));
    expect_background(weak, "glow");

    ASSERT_TRUE(click_icon());
    ended_by_drive_ = true;
    ASSERT_TRUE(click_entry("Quit Orvelle"));
  });
  EXPECT_EQ(code, 0);
}

// mate-panel, lxqt-panel and Plasma ask the item itself on a click on the icon, whatever
// ItemIsMenu says: the left click (Activate) and the right one (ContextMenu) open the tray menu
// where the pointer is, and its entries work as the panel's own menu's do.
TEST_F(TrayProgram, AHostThatActivatesTheIconGetsTheMenuAtThePointer) {
  const int code = run([&](std::weak_ptr<GtkApp> weak) {
    TrayClient tray;
    ASSERT_TRUE(tray.found()) << "the program's icon never registered with the watcher";
    testing::XServer x;
    x.watch(x.root(), SubstructureNotifyMask);

    pointer({"mousemove", "1500", "900"});
    ASSERT_TRUE(tray.click_icon("Activate").has_value());
    ASSERT_TRUE(click_menu_entry(x, weak, "Background"));
    ASSERT_TRUE(click_menu_entry(x, weak, "Glow"));
    expect_background(weak, "glow");

    pointer({"mousemove", "200", "150"});
    ASSERT_TRUE(tray.click_icon("ContextMenu").has_value());
    ended_by_drive_ = true;
    ASSERT_TRUE(click_menu_entry(x, weak, "Quit Orvelle"));
  });
  EXPECT_EQ(code, 0);
}

// Whether `name` gets an owner on the session bus within the patience.
bool wait_for_bus_name(const char* name) {
  ThreadContext own_context;
  Panel panel;  // runs the context the watch reports to
  bool owned = false;
  const guint watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) {
        *static_cast<bool*>(flag) = true;
      },
      nullptr, &owned, nullptr);
  const bool appeared = panel.wait_until([&] { return owned; });
  g_bus_unwatch_name(watch);
  return appeared;
}

// A real host: mate-panel's notification area calls Activate on a left click on the icon (it
// ignores ItemIsMenu), and the program's menu opens there; its entries work.
TEST_F(TrayProgram, ALeftClickOnTheIconInMatePanelOpensTheMenu) {
  watcher_.reset();  // mate-panel's notification area is the watcher
  testing::ChildProcess mate_panel({"mate-panel"}, {.quiet = true});
  ASSERT_TRUE(mate_panel.running());
  ASSERT_TRUE(wait_for_bus_name(kWatcher)) << "mate-panel's notification area never started";

  const int code = run([&](std::weak_ptr<GtkApp> weak) {
    TrayClient tray;
    ASSERT_TRUE(tray.found()) << "the program's icon never registered with mate-panel";
    testing::XServer x;
    // The notification area widens once it shows the icon.
    std::vector<int> area;
    ASSERT_TRUE(x.wait_until([&] {
      for (::Window applet : x.find("notification-area-applet.Notification-area-applet")) {
        x.watch(applet, StructureNotifyMask);
        auto box = x.on_screen(applet);
        if (x.viewable(applet) && box && (*box)[2] >= 16 && (*box)[3] >= 16) {
          area = *box;
          return true;
        }
      }
      return false;
    })) << "mate-panel never showed the icon";
    x.watch(x.root(), SubstructureNotifyMask);
    const auto click_icon = [&] {
      return testing::click_at(area[0] + area[2] / 2, area[1] + area[3] / 2);
    };

    ASSERT_TRUE(click_icon());
    ASSERT_TRUE(click_menu_entry(x, weak, "Background")) << "no menu opened on the left click";
    ASSERT_TRUE(click_menu_entry(x, weak, "Glow"));
    expect_background(weak, "glow");

    ASSERT_TRUE(click_icon());
    ended_by_drive_ = true;
    ASSERT_TRUE(click_menu_entry(x, weak, "Quit Orvelle"));
  });
  EXPECT_EQ(code, 0);
}

// Answers the first message dialog titled `title` that the program shows from now on (each
// one when `every`), with its button labelled `button`, as a user's click does; hands over the
// dialog's text.
class DialogAnswerer {
 public:
  DialogAnswerer(const std::shared_ptr<GtkApp>& app, std::string title, std::string button,
                 bool every = false)
      : app_(app), title_(std::move(title)), button_(std::move(button)), every_(every) {
    auto [sender, receiver] = make_channel<std::string>();
    texts_ = std::move(receiver);
    sender_ = std::move(sender);
    (void)app->run_on_main_and_wait([this]() -> Result<bool> {
      signal_ = g_signal_lookup("map", GTK_TYPE_WIDGET);
      hook_ = g_signal_add_emission_hook(signal_, 0, &DialogAnswerer::on_map, this, nullptr);
      return true;
    });
  }
  // The hook goes on the main thread, between two maps; once the loop has ended no widget
  // maps any more.
  ~DialogAnswerer() {
    const auto remove = [this]() -> Result<bool> {
      if (hook_ != 0) g_signal_remove_emission_hook(signal_, hook_);
      return true;
    };
    auto app = app_.lock();
    if (!app || !app->run_on_main_and_wait(remove)) (void)remove();
  }
  DialogAnswerer(const DialogAnswerer&) = delete;
  DialogAnswerer& operator=(const DialogAnswerer&) = delete;

  std::optional<std::string> text(std::chrono::milliseconds patience = kPatience) {
    auto got = texts_->receive_until(std::chrono::steady_clock::now() + patience);
    if (auto text = std::get_if<std::string>(&got)) return *text;
    return std::nullopt;
  }

 private:
  // Main thread, as each widget is mapped.
  static gboolean on_map(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    auto& self = *static_cast<DialogAnswerer*>(data);
    if (self.answered_ || count == 0 || !G_VALUE_HOLDS_OBJECT(&values[0])) return true;
    auto* widget = g_value_get_object(&values[0]);
    if (!GTK_IS_MESSAGE_DIALOG(widget)) return true;
    const char* title = gtk_window_get_title(GTK_WINDOW(widget));
    if (!title || self.title_ != title) return true;
    gchar* message = nullptr;
    g_object_get(widget, "text", &message, nullptr);
    std::string text = message ? message : "";
    g_free(message);
    GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(widget));
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* each = buttons; each != nullptr; each = each->next) {
      if (GTK_IS_BUTTON(each->data) &&
          self.button_ == gtk_button_get_label(GTK_BUTTON(each->data))) {
        // Clicked once the dialog is on screen, not while it is being mapped.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer button) -> gboolean {
              gtk_button_clicked(GTK_BUTTON(button));
              return G_SOURCE_REMOVE;
            },
            g_object_ref(each->data), g_object_unref);
      }
    }
    g_list_free(buttons);
    self.answered_ = !self.every_;
    self.sender_->send(std::move(text));
    return true;
  }

  const std::weak_ptr<GtkApp> app_;
  const std::string title_;
  const std::string button_;
  const bool every_;
  std::optional<Sender<std::string>> sender_;
  std::optional<Receiver<std::string>> texts_;
  guint signal_ = 0;
  gulong hook_ = 0;
  bool answered_ = false;  // main thread
};

TEST_F(TrayProgram, CheckForUpdatesFromTheMenuAsksAndHandsOverToTheInstaller) {
  serve_feed(feed("0.2.0", key_->sign(installer_, "version:0.2.0")));
  serve_download(installer_);

  const int code = run(
      [&](std::weak_ptr<GtkApp> weak) {
        TrayClient tray;
        ASSERT_TRUE(tray.found()) << "the program's icon never registered with the watcher";
        std::optional<DialogAnswerer> dialog;
        if (auto app = weak.lock()) dialog.emplace(app, "Update available", "Install & Restart");
        ASSERT_TRUE(dialog.has_value());
        ended_by_drive_ = true;
        ASSERT_TRUE(tray.click("Check for Updates\u2026").has_value());
        auto question = dialog->text();
        ASSERT_TRUE(question.has_value()) << "the update dialog never showed";
        EXPECT_NE(question->find("0.2.0"), std::string::npos) << *question;
        EXPECT_TRUE(host_.wait_for_requests(testing::kDownloadPath, 1));
      },
      [&](platform::Context& context) {
        context.updater.endpoints = {host_.url(testing::kFeedPath)};
        context.updater.pubkey = key_->public_key();
        context.updater.test_ca_file = host_.ca_file();
      });
  EXPECT_EQ(code, 0);
  auto report = installer_report();
  ASSERT_TRUE(report.has_value()) << "the installer never started";
}

// One EventGroup call with 200 clicks on Check for Updates… starts one check and shows one
// dialog; clicks until that check has ended start nothing, and the first click after it checks
// again.
TEST_F(TrayProgram, TwoHundredClicksOnCheckForUpdatesInOneCallStartOneCheck) {
  serve_feed(feed("0.1.0", "not read: nothing newer is offered"));
  const std::string item = "Check for Updates\u2026";
  const int code = run(
      [&](std::weak_ptr<GtkApp> weak) {
        TrayClient tray;
        ASSERT_TRUE(tray.found()) << "the program's icon never registered with the watcher";
        std::optional<DialogAnswerer> dialogs;
        if (auto app = weak.lock()) dialogs.emplace(app, "You're up to date", "OK", true);
        ASSERT_TRUE(dialogs.has_value());

        ASSERT_TRUE(tray.click_group(item, 200).has_value());
        ASSERT_TRUE(dialogs->text().has_value()) << "no dialog showed";
        // The dialog is answered as it shows; until its check has ended, clicks start nothing.
        // Each click is waited on a moment only: one too early is simply one more that starts
        // nothing.
        std::optional<std::string> second;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!second && std::chrono::steady_clock::now() < deadline) {
          ASSERT_TRUE(tray.click(item).has_value());
          second = dialogs->text(std::chrono::milliseconds(200));
        }
        ASSERT_TRUE(second.has_value()) << "a click after the check had ended started nothing";
        EXPECT_TRUE(host_.wait_for_requests(testing::kFeedPath, 2));
        EXPECT_EQ(host_.request_count(testing::kFeedPath), 2u);

        ended_by_drive_ = true;
        ASSERT_TRUE(tray.click("Quit Orvelle").has_value());
      },
      [&](platform::Context& context) {
        context.updater.endpoints = {host_.url(testing::kFeedPath)};
        context.updater.pubkey = key_->public_key();
        context.updater.test_ca_file = host_.ca_file();
      });
  EXPECT_EQ(code, 0);
}

TEST_F(TrayProgram, ClicksGoToTheDesktopUntilClickableControlsIsCheckedAndNoPageMenuOpens) {
  // The transport stays shown whether the pointer moves or not.
  env_.set("ORVELLE_DEMO_CONTROLS", "1");
  const int code = run([&](std::weak_ptr<GtkApp> weak) {
    TrayClient tray;
    ASSERT_TRUE(tray.found()) << "the program's icon never registered with the watcher";
    ScreenWatch screen;
    unsigned long wall = 0;
    if (auto app = weak.lock())
      wall = static_cast<unsigned long>(
          app->get_window("main")->native_handle().value_or(platform::NativeWindow{0}));
    screen.watch(wall);
    ASSERT_TRUE(screen.wait_until([&] { return screen.viewable(wall); }))
        << "the wallpaper was never shown";
    const auto in_page = [&](const std::string& body) -> Result<json> {
      auto app = weak.lock();
      if (!app) return fail("the program ended");
      return testing::run_in_page(app, "main", body, kPatience);
    };
    const auto page_point = in_page(kWatchPointer);
    ASSERT_TRUE(page_point.has_value()) << page_point.error().message;
    const auto [left, top] = screen.origin(wall);
    const int x = left + (*page_point)[0].get<int>();
    const int y = top + (*page_point)[1].get<int>();
    const auto at = [&](std::vector<std::string> then) {
      then.insert(then.begin(), {"mousemove", std::to_string(x), std::to_string(y)});
      return then;
    };
    const auto menu_of_ours = [&] {
      auto app = weak.lock();
      return app && app->run_on_main_and_wait(shows_a_menu_of_ours).value_or(false);
    };

    // Not clickable: the click on the play button and the right click both go to the desktop,
    // whose window manager opens its menu; the page hears of neither, nor of the pointer.
    unsigned long desktop_menu = 0;
    const unsigned long frame = screen.parent(wall);
    // The window manager frames the wallpaper and gives the frame its input region.
    screen.watch_shape(frame);
    screen.watch_shape(wall);
    ASSERT_TRUE(screen.wait_until([&] { return screen.under(x, y) == screen.root(); }))
        << "the wallpaper still takes clicks";
    pointer(at({"click", "1", "click", "3"}));
    EXPECT_TRUE(screen.wait_until(
        [&] { return desktop_menu != 0; },
        [&](const XEvent& event) {
          if (event.type != MapNotify) return;
          auto app = weak.lock();
          const unsigned long mapped = event.xmap.window;
          if (mapped == frame) return;
          if (app && !app->run_on_main_and_wait([&] { return is_ours(mapped); }).value_or(true)) {
            desktop_menu = mapped;
          }
        }))
        << "the window manager's desktop menu never opened";
    EXPECT_EQ(in_page("return seenEvents;").value_or("no answer"), json::array());
    EXPECT_FALSE(menu_of_ours());
    pointer({"key", "Escape"});
    ASSERT_TRUE(screen.wait_until([&] { return !screen.viewable(desktop_menu); }));

    // Clickable: the play button reaches the player, and a right click opens no menu.
    ASSERT_TRUE(tray.click("Clickable Controls (covers desktop icons)").has_value());
    ASSERT_TRUE(in_page(kListenForPause).has_value());
    pointer(at({"click", "1"}));
    EXPECT_EQ(in_page(page_got("click")).value_or("no answer"), true);
    EXPECT_EQ(in_page("return await pausedByPlayer;").value_or("no answer"), true)
        << "the click on the play button never reached the player";
    pointer({"click", "3"});
    EXPECT_EQ(in_page(page_got("contextmenu")).value_or("no answer"), true);
    EXPECT_FALSE(menu_of_ours()) << "the web engine's context menu opened";

    ended_by_drive_ = true;
    ASSERT_TRUE(tray.click("Quit Orvelle").has_value());
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace orvelle
