/*
 * Applies the rules every dialog backend shares before calling its hooks: fill in a missing title,
 * refuse once the main queue has closed, and decline blocking requests made on the main thread.
 */
#include "platform/dialogs.h"

#include <future>
#include <utility>

#include "platform/main_queue.h"

namespace orvelle::platform {

Dialogs::Dialogs(std::shared_ptr<MainQueue> main, std::string product_name)
    : main_(std::move(main)), product_name_(std::move(product_name)) {}

Dialogs::~Dialogs() = default;

MessageDialog Dialogs::titled(MessageDialog dialog) const {
  // Only an absent title is replaced; an empty string given explicitly stays empty.
  if (!dialog.title) dialog.title = product_name_;
  return dialog;
}

Result<> Dialogs::show(MessageDialog dialog, std::function<void(bool accepted)> on_close) {
  // Checked here too: on the main thread the backend could otherwise run it after the loop's end.
  if (main_->closed() || !show_impl(titled(std::move(dialog)), std::move(on_close))) {
    return fail("the event loop has ended; the dialog cannot be shown");
  }
  return {};
}

bool Dialogs::show_blocking(MessageDialog dialog) {
  // Waiting here would block the loop that has to show the dialog, so it is declined without being
  // shown.
  if (main_->is_current()) {
    declined_on_main_impl(titled(std::move(dialog)));
    return false;
  }
  // The slot starts at false, so if the backend lets the answer go unanswered, the wait ends as
  // declined.
  auto [answer, chosen] = AnswerSlot<bool>::make(false);
  show_blocking_impl(titled(std::move(dialog)), std::move(answer));
  return chosen.get();
}

}  // namespace orvelle::platform
