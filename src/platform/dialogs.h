// Message dialogs. show() hands a dialog to the main thread's event loop and returns at once;
// show_blocking() waits until the dialog is closed and must not be called on the main thread.
// Closing a dialog without choosing a button counts as declining.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/result.h"

namespace orvelle::platform {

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
  virtual ~Dialogs() = default;
  // Any thread. `on_close` (may be empty) runs on the main thread with whether accept/OK was
  // chosen. Fails when the dialog cannot be handed to the event loop.
  virtual Result<> show(MessageDialog dialog, std::function<void(bool accepted)> on_close) = 0;
  // Worker threads only: true when accept/OK was chosen.
  virtual bool show_blocking(MessageDialog dialog) = 0;
};

}  // namespace orvelle::platform
