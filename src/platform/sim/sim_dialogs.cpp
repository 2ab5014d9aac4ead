/*
 * Records every dialog the program shows, so a test can list the dialogs and answer them by index;
 * in a headless run it instead prints each one and accepts it. show() hands its verdict to a
 * callback, while show_blocking() waits on a condition variable until its record closes. answer()
 * and close_all() close records and wake those waiters. All records and the closing flag share one
 * mutex.
 */
#include "platform/sim/sim_dialogs.h"

#include <cstdio>
#include <string>
#include <utility>

#include "platform/sim/sim_shell.h"

namespace orvelle::platform::sim {

SimDialogs::SimDialogs(SimApp& app, bool print_and_accept)
    : app_(app), print_and_accept_(print_and_accept) {}

// The caller must hold mutex_; the returned index stays valid because records are only ever
// appended.
std::size_t SimDialogs::add(MessageDialog dialog, bool blocking) {
  records_.push_back(Record{.shown = {std::move(dialog), blocking}});
  return records_.size() - 1;
}

void SimDialogs::print(const MessageDialog& dialog) const {
  // A headless run has nobody to click: the console shows the dialog and OK is taken.
  const std::string title = dialog.title.value_or(app_.context().identity.product_name);
  const std::string block = "[" + title + "]\n" + dialog.text + "\n\n";
  std::fwrite(block.data(), 1, block.size(), stdout);
  std::fflush(stdout);
}

Result<> SimDialogs::show(MessageDialog dialog, std::function<void(bool accepted)> on_close) {
  // Refused before anything is printed or recorded.
  if (app_.loop_ended()) return fail("the event loop has ended; the dialog cannot be shown");
  if (print_and_accept_) print(dialog);
  bool accepted_now = false;
  {
    std::lock_guard lock(mutex_);
    Record& record = records_[add(std::move(dialog), false)];
    // After close_all() a new dialog is closed at once and its callback is dropped without being
    // called.
    if (closing_all_) {
      record.open = false;
    } else if (print_and_accept_) {
      record.open = false;
      record.accepted = accepted_now = true;
    } else {
      record.on_close = std::move(on_close);
    }
  }
  app_.notify_changed();
  // on_close is moved into the record only in the last branch, so here it is still held exactly
  // when the dialog was accepted at once.
  if (accepted_now && on_close) {
    // Posted, never run inside show(): the caller is told of the choice by the event loop.
    (void)app_.post([on_close = std::move(on_close)] { on_close(true); });
  }
  return {};
}

bool SimDialogs::show_blocking(MessageDialog dialog) {
  // On the main thread nobody could ever close it: it counts as declined at once.
  const bool on_main = app_.is_main_thread();
  if (print_and_accept_) print(dialog);
  std::size_t index;
  {
    std::lock_guard lock(mutex_);
    index = add(std::move(dialog), true);
    Record& record = records_[index];
    // The main-thread case wins over print_and_accept_, so on the main thread a printed dialog is
    // still not accepted.
    if (on_main || closing_all_) {
      record.open = false;
    } else if (print_and_accept_) {
      record.open = false;
      record.accepted = true;
    }
  }
  app_.notify_changed();
  std::unique_lock lock(mutex_);
  // Indexed afresh on each wake rather than through a reference, since another show() may have
  // grown records_ and moved its elements.
  closed_.wait(lock, [&] { return !records_[index].open; });
  return records_[index].accepted;
}

std::vector<ShownDialog> SimDialogs::shown() const {
  std::lock_guard lock(mutex_);
  std::vector<ShownDialog> list;
  list.reserve(records_.size());
  for (const auto& record : records_)
    list.push_back(record.shown);
  return list;
}

std::size_t SimDialogs::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

ShownDialog SimDialogs::operator[](std::size_t index) const {
  std::lock_guard lock(mutex_);
  return records_.at(index).shown;
}

void SimDialogs::answer(std::size_t index, bool accept) {
  std::function<void(bool)> on_close;
  {
    std::lock_guard lock(mutex_);
    // Unknown indexes and dialogs already closed are ignored, so a second answer changes nothing.
    if (index >= records_.size() || !records_[index].open) return;
    Record& record = records_[index];
    record.open = false;
    record.accepted = accept;
    on_close = std::move(record.on_close);
  }
  closed_.notify_all();
  app_.notify_changed();
  // The callback runs outside the lock: straight away when answer() is called on the main thread,
  // otherwise posted to the loop.
  if (on_close)
    (void)app_.run_on_main([on_close = std::move(on_close), accept] { on_close(accept); });
}

// Each open dialog counts as declined, so blocked show_blocking() callers wake and return false.
// Their callbacks are dropped and never called.
void SimDialogs::close_all() {
  std::vector<std::function<void(bool)>> dropped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    closing_all_ = true;
    for (auto& record : records_) {
      if (!record.open) continue;
      record.open = false;
      record.accepted = false;
      dropped.push_back(std::move(record.on_close));
    }
  }
  closed_.notify_all();
}

}  // namespace orvelle::platform::sim
