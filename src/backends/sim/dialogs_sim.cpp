/*
 * Records every message dialog the app shows and settles each one in one of three ways: the test
 * answers it, a headless run prints it and accepts it, or close_all declines it. A non-blocking
 * show keeps its close callback in the record, and answer() later queues that callback on the main
 * thread; a blocking show from a worker keeps the worker's answer slot, and answer() fills it. All
 * record state is guarded by mutex_. Callbacks and slots are fired only after the lock is
 * released. Each new record and each answer calls notify_changed, so loops waiting on the app's
 * change signal see it.
 */
#include "backends/sim/dialogs_sim.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "backends/sim/shell_sim.h"

namespace orvelle::platform::sim {

SimDialogs::SimDialogs(SimApp& app, bool print_and_accept)
    : Dialogs(app.main_queue(), app.context().identity.product_name),
      app_(app),
      print_and_accept_(print_and_accept) {}

// The caller holds mutex_. The result is the record's position in shown(), so the third dialog
// gets 2. A deque keeps references to earlier records valid across push_back, so the caller may
// hold the new record by reference.
std::size_t SimDialogs::add(MessageDialog dialog, bool blocking) {
  records_.push_back(Record{.shown = {std::move(dialog), blocking}});
  return records_.size() - 1;
}

void SimDialogs::print(const MessageDialog& dialog) const {
  // A headless run has nobody to click: the console shows the dialog and OK is taken.
  const std::string block = "[" + dialog.title.value_or("") + "]\n" + dialog.text + "\n\n";
  std::fwrite(block.data(), 1, block.size(), stdout);
  std::fflush(stdout);
}

// This path always returns true. Once close_all has run, the record is stored already closed and
// on_close is dropped, so the caller never hears back.
bool SimDialogs::show_impl(MessageDialog dialog, std::function<void(bool accepted)> on_close) {
  if (print_and_accept_) print(dialog);
  bool accepted_now = false;
  {
    std::lock_guard lock(mutex_);
    Record& record = records_[add(std::move(dialog), false)];
    if (closing_all_) {
      record.open = false;
    } else if (print_and_accept_) {
      record.open = false;
      accepted_now = true;
    } else {
      record.on_close = std::move(on_close);
    }
  }
  // This call is made outside the lock, so a waiter woken by it can read the dialogs at once.
  app_.notify_changed();
  if (accepted_now && on_close) {
    // Posted, never run inside show(): the caller is told of the choice by the event loop.
    (void)app_.post([on_close = std::move(on_close)] { on_close(true); });
  }
  return true;
}

// In a headless run the slot is given true while the lock is held. Otherwise the slot moves into
// the record, and the worker stays blocked until answer() or close_all releases it.
void SimDialogs::show_blocking_impl(MessageDialog dialog, AnswerSlot<bool> answer) {
  if (print_and_accept_) print(dialog);
  {
    std::lock_guard lock(mutex_);
    Record& record = records_[add(std::move(dialog), true)];
    if (closing_all_) {
      record.open = false;  // `answer` goes unanswered here: declined
    } else if (print_and_accept_) {
      record.open = false;
      answer.give(true);
    } else {
      record.waiter = std::move(answer);
    }
  }
  app_.notify_changed();
}

// The record is marked blocking and closed with no callback or slot, so it shows up in shown() but
// never counts as open.
void SimDialogs::declined_on_main_impl(const MessageDialog& dialog) {
  if (print_and_accept_) print(dialog);
  {
    std::lock_guard lock(mutex_);
    records_[add(dialog, true)].open = false;
  }
  app_.notify_changed();
}

// The copy is made under the lock, so a test thread can read it while other threads add dialogs.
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

std::size_t SimDialogs::open_count() const {
  std::lock_guard lock(mutex_);
  return std::ranges::count_if(records_, [](const Record& record) { return record.open; });
}

// The callback and slot are moved out under the lock and fired after it is released. A callback
// that shows another dialog can then take mutex_ again. An unknown index or an already-closed
// dialog does nothing, so a second answer to the same dialog is ignored.
void SimDialogs::answer(std::size_t index, bool accept) {
  std::function<void(bool)> on_close;
  std::optional<AnswerSlot<bool>> waiter;
  {
    std::lock_guard lock(mutex_);
    if (index >= records_.size() || !records_[index].open) return;
    Record& record = records_[index];
    record.open = false;
    on_close = std::move(record.on_close);
    waiter = std::move(record.waiter);
  }
  if (waiter) waiter->give(accept);
  app_.notify_changed();
  if (on_close)
    (void)app_.run_on_main([on_close = std::move(on_close), accept] { on_close(accept); });
}

// The lock_guard is declared after `dropped`, so it is destroyed first; the moved-out records are
// destroyed only after mutex_ is free. Their on_close callbacks are discarded without being
// called.
void SimDialogs::close_all() {
  std::vector<Record> dropped;  // released outside the lock: their waiters answer false
  std::lock_guard lock(mutex_);
  // This flag is never cleared, so every dialog shown afterwards is recorded already closed.
  closing_all_ = true;
  for (auto& record : records_) {
    if (!record.open) continue;
    record.open = false;
    dropped.push_back(
        Record{.on_close = std::move(record.on_close), .waiter = std::move(record.waiter)});
  }
}

}  // namespace orvelle::platform::sim
