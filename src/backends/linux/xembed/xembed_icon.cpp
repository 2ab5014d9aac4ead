#include "backends/linux/xembed/xembed_icon.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <memory>
#include <string>
#include <utility>

#include "backends/linux/png_image.h"

// GtkStatusIcon is deprecated but still part of GTK 3, and it is the toolkit's own XEmbed
// system-tray client: the dock request, docking again when a tray manager restarts, the tray's
// visual and icon size. Writing that again over GtkPlug would only copy it.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace orvelle::platform::xembed {

namespace {

// What an entry's "activate" handler needs.
struct Activation {
  std::weak_ptr<XembedIcon> icon;
  std::size_t node = 0;
};

// The icon's window lives inside the tray's, and X destroys it with the tray: until GTK has
// heard of that, requests for it fail, and GDK ends the program on an error it did not trap.
class IgnoringXErrors {
 public:
  IgnoringXErrors() : display_(gdk_display_get_default()) {
    if (display_ != nullptr && GDK_IS_X11_DISPLAY(display_)) {
      gdk_x11_display_error_trap_push(display_);
    } else {
      display_ = nullptr;
    }
  }
  ~IgnoringXErrors() {
    if (display_ != nullptr) gdk_x11_display_error_trap_pop_ignored(display_);
  }
  IgnoringXErrors(const IgnoringXErrors&) = delete;
  IgnoringXErrors& operator=(const IgnoringXErrors&) = delete;

 private:
  GdkDisplay* display_;
};

// A GtkStatusIcon made hidden. GtkStatusIcon shows its tray icon as it is made, before it takes
// a "visible" given to g_object_new, so a plain one made hidden has been shown and hidden once
// (with the harm told at XembedIcon::status_icon_); this one is hidden before that.
void construct_hidden(GObject* object) {
  gtk_status_icon_set_visible(GTK_STATUS_ICON(object), false);
  G_OBJECT_CLASS(g_type_class_peek(GTK_TYPE_STATUS_ICON))->constructed(object);
}

void init_hidden_class(gpointer type_class, gpointer) {
  G_OBJECT_CLASS(type_class)->constructed = &construct_hidden;
}

GType hidden_status_icon_type() {
  static const GType type = g_type_register_static_simple(
      GTK_TYPE_STATUS_ICON, "OrvelleHiddenStatusIcon", sizeof(GtkStatusIconClass),
      &init_hidden_class, sizeof(GtkStatusIcon), nullptr, GTypeFlags{});
  return type;
}

GtkLabel* new_label(float xalign) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), xalign);
  return GTK_LABEL(label);
}

}  // namespace

bool system_tray_running() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  return XGetSelectionOwner(
             xdisplay, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

Result<std::shared_ptr<XembedIcon>> XembedIcon::make(std::shared_ptr<const TrayIconRecord> record,
                                                     const std::string& name, bool shown,
                                                     Clicked on_clicked) {
  auto icon = std::make_shared<XembedIcon>(Key{}, std::move(record), name, std::move(on_clicked));
  if (auto built = icon->build(shown); !built) return std::unexpected(built.error());
  return icon;
}

XembedIcon::XembedIcon(Key, std::shared_ptr<const TrayIconRecord> record, std::string name,
                       Clicked on_clicked)
    : record_(std::move(record)), name_(std::move(name)), on_clicked_(std::move(on_clicked)) {}

XembedIcon::~XembedIcon() {
  // The icon goes first (its tray drops it), then the menu with every entry and submenu.
  IgnoringXErrors ignoring;
  status_icon_.reset();
}

void XembedIcon::destroy_menu(GtkWidget* menu) {
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

Result<> XembedIcon::build(bool shown) {
  auto picture = decode_png(record_->icon_png);
  if (!picture) return fail("couldn't read the tray icon image: " + picture.error().message);
  picture_ = std::move(*picture);

  entries_.resize(record_->nodes.size());
  menu_.reset(GTK_WIDGET(g_object_ref_sink(build_menu(0))));
  set_shown(shown);
  return {};
}

GObjectRef<GtkStatusIcon> XembedIcon::make_status_icon() {
  // Made hidden, so that nothing docks before the icon has its name (which GTK sets only on a
  // window not made yet), picture and tooltip.
  auto icon = adopt(
      GTK_STATUS_ICON(g_object_new(hidden_status_icon_type(), "pixbuf", picture_.get(), nullptr)));
  gtk_status_icon_set_name(icon.get(), name_.c_str());
  gtk_status_icon_set_title(icon.get(), record_->tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon.get(), record_->tooltip.c_str());
  // The program sets nothing for a click on the icon itself: any click opens the menu.
  const std::weak_ptr<XembedIcon> self = weak_from_this();
  connect_weak(icon.get(), "activate", G_CALLBACK(&on_icon_clicked), self);
  connect_weak(icon.get(), "popup-menu", G_CALLBACK(&on_icon_menu), self);
  gtk_status_icon_set_visible(icon.get(), true);
  return icon;
}

GtkWidget* XembedIcon::build_menu(std::size_t node) {
  GtkWidget* menu = gtk_menu_new();
  for (std::size_t child : record_->nodes[node].children) {
    GtkWidget* entry = build_entry(child);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    if (submenu_of(*record_->nodes[child].entry)) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(child));
    }
  }
  return menu;
}

GtkWidget* XembedIcon::build_entry(std::size_t node) {
  const MenuEntry& made = *record_->nodes[node].entry;
  Entry entry;
  if (std::holds_alternative<Separator>(made)) {
    entry.widget = gtk_separator_menu_item_new();
  } else if (const Submenu* submenu = submenu_of(made)) {
    // Labels are plain text: an underscore is shown, not taken as a mnemonic.
    entry.widget = gtk_menu_item_new_with_label(submenu->title().c_str());
    entry.label = GTK_LABEL(gtk_bin_get_child(GTK_BIN(entry.widget)));
    gtk_widget_set_sensitive(entry.widget, submenu->enabled());
  } else if (const MenuItem* item = item_of(made)) {
    entry.widget = item->mark() ? gtk_check_menu_item_new() : gtk_menu_item_new();
    entry.label = new_label(0);
    entry.key_hint = new_label(1);
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(entry.key_hint)),
                                "dim-label");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
    gtk_box_pack_start(GTK_BOX(row), GTK_WIDGET(entry.label), true, true, 0);
    gtk_box_pack_end(GTK_BOX(row), GTK_WIDGET(entry.key_hint), false, false, 0);
    gtk_widget_show_all(row);
    gtk_container_add(GTK_CONTAINER(entry.widget), row);
    gtk_widget_set_sensitive(entry.widget, item->enabled());
    g_signal_connect_data(entry.widget, "activate", G_CALLBACK(&on_entry_activated),
                          give_user_data(Activation{.icon = weak_from_this(), .node = node}),
                          destroy_closure_data<Activation>, GConnectFlags{});
  }
  gtk_widget_show(entry.widget);
  entries_[node] = entry;
  show_item(node);
  return entry.widget;
}

void XembedIcon::show_item(std::size_t node) {
  const MenuNode& shown = record_->nodes[node];
  const MenuItem* item = shown.entry ? item_of(*shown.entry) : nullptr;
  if (item == nullptr) return;
  const Entry& entry = entries_[node];
  const std::string text = item->text();
  const ItemText parts = split_item_text(text);
  gtk_label_set_text(entry.label, std::string(parts.label).c_str());
  gtk_label_set_text(entry.key_hint, std::string(parts.key_hint).c_str());
  gtk_widget_set_visible(GTK_WIDGET(entry.key_hint), !parts.key_hint.empty());
  if (auto mark = item->mark()) {
    // Setting a check item's state emits its "activate": that is not the user's choice.
    showing_marks_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry.widget), *mark);
    showing_marks_ = false;
  }
}

void XembedIcon::item_changed(const MenuItem& item) {
  for (std::size_t node = 1; node < entries_.size(); ++node) {
    if (item_of(*record_->nodes[node].entry) == &item) show_item(node);
  }
}

void XembedIcon::set_shown(bool shown) {
  if (shown == this->shown()) return;
  IgnoringXErrors ignoring;
  if (shown) {
    status_icon_ = make_status_icon();
  } else {
    // Out of the tray now, whoever else still holds the icon.
    gtk_status_icon_set_visible(status_icon_.get(), false);
    status_icon_.reset();
  }
}

bool XembedIcon::embedded() const {
  return status_icon_ && gtk_status_icon_is_embedded(status_icon_.get());
}

std::uint32_t XembedIcon::x11_window() const {
  return status_icon_ ? gtk_status_icon_get_x11_window_id(status_icon_.get()) : 0;
}

GtkWidget* XembedIcon::entry_widget(std::size_t node) const {
  return node < entries_.size() ? entries_[node].widget : nullptr;
}

std::string XembedIcon::shown_label(std::size_t node) const {
  const GtkLabel* label = node < entries_.size() ? entries_[node].label : nullptr;
  return label ? gtk_label_get_text(const_cast<GtkLabel*>(label)) : "";
}

std::string XembedIcon::shown_key_hint(std::size_t node) const {
  const GtkLabel* hint = node < entries_.size() ? entries_[node].key_hint : nullptr;
  if (hint == nullptr || !gtk_widget_get_visible(GTK_WIDGET(hint))) return "";
  return gtk_label_get_text(const_cast<GtkLabel*>(hint));
}

void XembedIcon::open_menu() {
  // Placed at the pointer, by the click that is being handled.
  gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), nullptr);
}

void XembedIcon::open_menu_at_pointer() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  GdkScreen* screen = nullptr;
  GdkRectangle at{.x = 0, .y = 0, .width = 1, .height = 1};
  gdk_device_get_position(pointer, &screen, &at.x, &at.y);
  if (screen == nullptr) return;
  GdkWindow* root = gdk_screen_get_root_window(screen);
  // The request is no event of the program's: the menu is placed on the root window where the
  // pointer is, and given a click there as the event that opens it (without one GTK warns "no
  // trigger event for menu popup" and has no device to grab with).
  const std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> trigger(
      gdk_event_new(GDK_BUTTON_RELEASE), &gdk_event_free);
  trigger->button.window = GDK_WINDOW(g_object_ref(root));
  trigger->button.send_event = TRUE;
  trigger->button.time = gtk_get_current_event_time();
  trigger->button.x = trigger->button.x_root = at.x;
  trigger->button.y = trigger->button.y_root = at.y;
  trigger->button.button = GDK_BUTTON_PRIMARY;
  gdk_event_set_device(trigger.get(), pointer);
  gtk_menu_popup_at_rect(GTK_MENU(menu_.get()), root, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger.get());
}

void XembedIcon::on_activated(std::size_t node) {
  on_clicked_(node);
  // GTK flipped the check mark itself; the menu shows the item's mark, which stays as it was
  // where the tray did not take the click.
  show_item(node);
}

void XembedIcon::on_icon_clicked(GtkStatusIcon*, gpointer data) {
  if (auto icon = weak_target<XembedIcon>(data)) icon->open_menu();
}

void XembedIcon::on_icon_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  if (auto icon = weak_target<XembedIcon>(data)) icon->open_menu();
}

void XembedIcon::on_entry_activated(GtkMenuItem*, gpointer data) {
  const auto& activation = *static_cast<const Activation*>(data);
  auto icon = activation.icon.lock();
  if (icon && !icon->showing_marks_) icon->on_activated(activation.node);
}

}  // namespace orvelle::platform::xembed

G_GNUC_END_IGNORE_DEPRECATIONS
