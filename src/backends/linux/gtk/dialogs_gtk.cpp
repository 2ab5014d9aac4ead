#include "backends/linux/gtk/dialogs_gtk.h"

#include <gtk/gtk.h>

#include <map>
#include <optional>
#include <utility>

#include "backends/linux/gtk/c_handles.h"

namespace orvelle::platform::gtk {

// The dialogs on screen, each owned here until it is answered or closed with the loop.
struct GtkDialogs::OpenDialogs {
  std::map<GtkWidget*, WidgetHandle> widgets;
};

namespace {

// Owned by the dialog's "response" handler, so it lives exactly as long as the dialog. A
// blocked worker's answer that goes with the dialog unanswered counts as declined.
struct DialogState {
  std::function<void(bool)> on_close;
  std::optional<AnswerSlot<bool>> blocking;
  std::shared_ptr<GtkDialogs::OpenDialogs> open;
};

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Button texts are shown as given: an underscore in them is not a mnemonic.
void add_button(GtkDialog* dialog, const std::string& text, GtkResponseType response) {
  GtkWidget* button = gtk_dialog_add_button(dialog, text.c_str(), response);
  gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& state = *static_cast<DialogState*>(data);
  // Closing the window or pressing Escape answers GTK_RESPONSE_DELETE_EVENT: declined.
  const bool accepted = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK;
  auto on_close = std::move(state.on_close);
  if (state.blocking) state.blocking->give(accepted);
  auto open = state.open;
  open->widgets.erase(GTK_WIDGET(dialog));  // destroys the dialog, and `state` with it
  if (on_close) on_close(accepted);
}

// `dialog` has its title.
void open_dialog(const MessageDialog& dialog, std::function<void(bool)> on_close,
                 std::optional<AnswerSlot<bool>> blocking,
                 std::shared_ptr<GtkDialogs::OpenDialogs> open) {
  WidgetHandle owner(gtk_message_dialog_new(nullptr, GtkDialogFlags{}, message_type(dialog.kind),
                                            GTK_BUTTONS_NONE, "%s", dialog.text.c_str()));
  GtkWidget* widget = owner.get();
  auto* as_dialog = GTK_DIALOG(widget);
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.value_or("").c_str());
  if (dialog.buttons) {
    add_button(as_dialog, dialog.buttons->decline, GTK_RESPONSE_REJECT);
    add_button(as_dialog, dialog.buttons->accept, GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(as_dialog, GTK_RESPONSE_ACCEPT);
  } else {
    add_button(as_dialog, "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(as_dialog, GTK_RESPONSE_OK);
  }
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  open->widgets.emplace(widget, std::move(owner));
  g_signal_connect_data(
      widget, "response", G_CALLBACK(on_response),
      give_user_data(DialogState{std::move(on_close), std::move(blocking), std::move(open)}),
      destroy_closure_data<DialogState>, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(widget));
}

}  // namespace

GtkDialogs::GtkDialogs(std::shared_ptr<MainQueue> main, std::string product_name)
    : Dialogs(std::move(main), std::move(product_name)), open_(std::make_shared<OpenDialogs>()) {}

GtkDialogs::~GtkDialogs() {
  if (main_queue()->is_current()) close_all();
}

bool GtkDialogs::show_impl(MessageDialog dialog, std::function<void(bool accepted)> on_close) {
  return main_queue()
      ->run([dialog = std::move(dialog), on_close = std::move(on_close), open = open_]() mutable {
        open_dialog(dialog, std::move(on_close), std::nullopt, std::move(open));
      })
      .has_value();
}

void GtkDialogs::show_blocking_impl(MessageDialog dialog, AnswerSlot<bool> answer) {
  // When the task cannot be posted, or is dropped with the loop, `answer` goes with it and
  // declines.
  (void)main_queue()->post(
      [dialog = std::move(dialog), open = open_, answer = std::move(answer)]() mutable {
        open_dialog(dialog, nullptr, std::move(answer), std::move(open));
      });
}

void GtkDialogs::close_all() {
  std::map<GtkWidget*, WidgetHandle> closing;  // destroyed here, answering blocked callers
  closing.swap(open_->widgets);
}

}  // namespace orvelle::platform::gtk
