// Message dialogs as GtkMessageDialogs, made and answered on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/backend_support.h"
#include "platform/dialogs.h"

namespace orvelle::platform::gtk {

class GtkDialogs final : public Dialogs {
 public:
  GtkDialogs(std::shared_ptr<MainQueue> main, std::string product_name);
  ~GtkDialogs() override;

  // Main thread, once the loop has ended: every open dialog goes as declined; the on_close
  // callbacks are not called any more, and blocked callers get false.
  void close_all();

  struct OpenDialogs;

 private:
  bool show_impl(MessageDialog dialog, std::function<void(bool accepted)> on_close) override;
  void show_blocking_impl(MessageDialog dialog, AnswerSlot<bool> answer) override;

  std::shared_ptr<OpenDialogs> open_;  // only touched on the main thread
};

}  // namespace orvelle::platform::gtk
