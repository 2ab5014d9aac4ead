// One tray icon in an XEmbed system tray (trayer, tint2, stalonetray, polybar, i3bar...): a
// GtkStatusIcon while it is shown, which docks into whatever tray manager owns
// _NET_SYSTEM_TRAY_S<screen> and docks again when a tray manager starts or restarts; its menu a
// GtkMenu opened by a click on the icon.
//
// Threads: made, used and dropped on the main thread, which runs the default main context.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/linux/glib_handles.h"
#include "platform/tray_backend.h"

namespace orvelle::platform::xembed {

// Main thread: whether an XEmbed tray manager owns the system-tray selection of the default
// screen now.
bool system_tray_running();

class XembedIcon : public std::enable_shared_from_this<XembedIcon> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Main thread: the user chose the menu entry numbered `node`.
  using Clicked = std::function<void(std::size_t node)>;

  // Main thread: decodes the picture and builds the icon and its menu; the icon docks while it
  // is shown. `name` tells trays the icon apart (it is the icon window's WM_CLASS instance).
  // Fails with the decoder's text.
  static Result<std::shared_ptr<XembedIcon>> make(std::shared_ptr<const TrayIconRecord> record,
                                                  const std::string& name, bool shown,
                                                  Clicked on_clicked);

  XembedIcon(Key, std::shared_ptr<const TrayIconRecord> record, std::string name,
             Clicked on_clicked);
  ~XembedIcon();
  XembedIcon(const XembedIcon&) = delete;
  XembedIcon& operator=(const XembedIcon&) = delete;

  const TrayIconRecord& record() const { return *record_; }

  // Main thread: shows the icon (it docks into the tray, now or once one runs) or takes it out
  // of the tray.
  void set_shown(bool shown);
  bool shown() const { return static_cast<bool>(status_icon_); }
  // Main thread: whether a tray has embedded the icon; while it is shown, its X window (0 while
  // it is not).
  bool embedded() const;
  std::uint32_t x11_window() const;

  // Main thread: the menu shows `item`'s text and mark of now.
  void item_changed(const MenuItem& item);

  // Main thread: opens the menu where the pointer is, shown or not; for a request that comes
  // without an event of this program's own (a StatusNotifierItem host's call).
  void open_menu_at_pointer();

  // Main thread: the menu, and the widget of the entry numbered `node` (null for none).
  GtkWidget* menu() const { return menu_.get(); }
  GtkWidget* entry_widget(std::size_t node) const;
  // Main thread: the label and the key hint shown for the entry numbered `node`.
  std::string shown_label(std::size_t node) const;
  std::string shown_key_hint(std::size_t node) const;

 private:
  // What the menu shows of one entry.
  struct Entry {
    GtkWidget* widget = nullptr;  // owned by its menu
    GtkLabel* label = nullptr;
    GtkLabel* key_hint = nullptr;  // items only
  };
  static void destroy_menu(GtkWidget* menu);
  using MenuOwner = Handle<GtkWidget, destroy_menu>;

  Result<> build(bool shown);
  GObjectRef<GtkStatusIcon> make_status_icon();
  GtkWidget* build_menu(std::size_t node);
  GtkWidget* build_entry(std::size_t node);
  void show_item(std::size_t node);
  void open_menu();
  void on_activated(std::size_t node);

  static void on_icon_clicked(GtkStatusIcon*, gpointer data);
  static void on_icon_menu(GtkStatusIcon*, guint, guint, gpointer data);
  static void on_entry_activated(GtkMenuItem* widget, gpointer data);

  const std::shared_ptr<const TrayIconRecord> record_;
  const std::string name_;
  const Clicked on_clicked_;
  std::vector<Entry> entries_;  // by node; node 0, the menu itself, has none
  MenuOwner menu_;              // its items own their submenus
  GObjectRef<GdkPixbuf> picture_;
  // A new one each time the icon is shown, none while it is not. Hiding a GtkStatusIcon drops
  // its X window, but its GTK window still counts on the configure event it asked of that
  // window; the next window's second configure event (a tray laying its icons out again) then
  // thaws updates that were never frozen: a "gdk_window_thaw_toplevel_updates" critical.
  GObjectRef<GtkStatusIcon> status_icon_;
  bool showing_marks_ = false;  // while the menu is set to the items' marks
};

}  // namespace orvelle::platform::xembed
