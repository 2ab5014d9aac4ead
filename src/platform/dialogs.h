// Message dialogs. show() hands a dialog to the main thread's event loop and returns at once;
// show_blocking() waits until the dialog is closed and must not be called on the main thread.
// Closing a dialog without choosing a button counts as declining.
//
// Backends: Dialogs holds the rules every backend shares (the default title, refusal once the
// loop has ended, declining a blocking call on the main thread). A backend derives from it and
// supplies only the hooks at the end of the class; platform/backend_support.h has what they take.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace orvelle::platform {

class MainQueue;
template <class T>
class AnswerSlot;

enum class MessageKind { Info, Warning, Error };

struct DialogButtons {
  std::string accept;
  std::string decline;
};

struct MessageDialog {
  std::optional<std::string> title;  // none: the product name
  std::string text;
  MessageKind kind = MessageKind::Info;
  std::optional<DialogButtons> buttons;  // none: one OK button
};

class Dialogs {
 public:
  virtual ~Dialogs();
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  // Any thread. `on_close` (may be empty) runs on the main thread with whether accept/OK was
  // chosen. Fails when the dialog cannot be handed to the event loop (it has ended).
  Result<> show(MessageDialog dialog, std::function<void(bool accepted)> on_close);
  // Worker threads: true when accept/OK was chosen; false when the loop ends first. On the main
  // thread nobody could answer while it waits: declined at once.
  bool show_blocking(MessageDialog dialog);

 protected:
  // `main`: the queue of the shell's main thread; `product_name`: the title of a dialog without
  // one.
  Dialogs(std::shared_ptr<MainQueue> main, std::string product_name);

  const std::shared_ptr<MainQueue>& main_queue() const { return main_; }

 private:
  // ---- Backend hooks ---- Each gets the dialog with its title filled in.
  // Any thread, while the loop runs: hands the dialog to the event loop; `on_close` as for
  // show(). False when the loop took no more tasks.
  virtual bool show_impl(MessageDialog dialog, std::function<void(bool accepted)> on_close) = 0;
  // A worker thread: shows the dialog, whose choice goes to `answer`. An answer let go unanswered
  // (the dialog went with the loop, or was never shown) declines.
  virtual void show_blocking_impl(MessageDialog dialog, AnswerSlot<bool> answer) = 0;
  // Main thread: a blocking dialog was asked for there and declined without being shown.
  virtual void declined_on_main_impl(const MessageDialog&) {}

  MessageDialog titled(MessageDialog dialog) const;

  const std::shared_ptr<MainQueue> main_;
  const std::string product_name_;
};

}  // namespace orvelle::platform
