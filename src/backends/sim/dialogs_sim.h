// Simulated message dialogs: every dialog is recorded; the test (or, in a headless run, the
// console) closes it, and whoever waits for it gets the answer.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/backend_support.h"
#include "platform/dialogs.h"

namespace orvelle::platform::sim {

class SimApp;

struct ShownDialog {
  MessageDialog dialog;
  bool blocking;
};

class SimDialogs : public Dialogs {
 public:
  SimDialogs(SimApp& app, bool print_and_accept);

  // Every dialog shown, in order. The list-like calls let a test read the service it got
  // from SimApp::dialogs() as the list it is.
  std::vector<ShownDialog> shown() const;
  operator std::vector<ShownDialog>() const { return shown(); }
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  ShownDialog operator[](std::size_t index) const;
  // How many dialogs wait for an answer now.
  std::size_t open_count() const;

  // Closes an open dialog with the given choice; nothing when it is not open.
  void answer(std::size_t index, bool accept);
  // Declines every open dialog and every later one: nobody is left to answer them.
  void close_all();

 private:
  struct Record {
    ShownDialog shown;
    bool open = true;
    std::function<void(bool)> on_close;      // show()
    std::optional<AnswerSlot<bool>> waiter;  // show_blocking() from a worker
  };
  bool show_impl(MessageDialog dialog, std::function<void(bool accepted)> on_close) override;
  void show_blocking_impl(MessageDialog dialog, AnswerSlot<bool> answer) override;
  // Recorded, already closed.
  void declined_on_main_impl(const MessageDialog& dialog) override;

  std::size_t add(MessageDialog dialog, bool blocking);  // under mutex_
  void print(const MessageDialog& dialog) const;

  SimApp& app_;
  const bool print_and_accept_;
  mutable std::mutex mutex_;
  std::deque<Record> records_;
  bool closing_all_ = false;
};

}  // namespace orvelle::platform::sim
