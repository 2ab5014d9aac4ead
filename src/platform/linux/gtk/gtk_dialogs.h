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
  GtkDialogs(const GtkDialogs&) = delete;
  GtkDialogs& operator=(const GtkDialogs&) = delete;

  Result<> show(MessageDialog dialog, std::function<void(bool accepted)> on_close) override;
  // On the main thread nobody could answer while it waits: declined at once.
  bool show_blocking(MessageDialog dialog) override;

  // Main thread, once the loop has ended: every open dialog goes as declined; the on_close
  // callbacks are not called any more, and blocked callers get false.
  void close_all();

  struct OpenDialogs;

 private:
  std::shared_ptr<MainQueue> main_;
  const std::string product_name_;
  std::shared_ptr<OpenDialogs> open_;  // only touched on the main thread
};

}  // namespace orvelle::platform::gtk
