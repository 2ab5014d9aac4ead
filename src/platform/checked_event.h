// Events for the page windows, checked once where they enter the shell (App::emit), so that a
// backend hands on only names and payloads that are safe to put into a script.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace orvelle::platform {

// An event whose name and payload passed check_event: a name of letters, digits, '-', '/', ':'
// and '_', and a payload that is one JSON value (and so also a JavaScript expression).
class CheckedEvent {
 public:
  const std::string& name() const { return name_; }
  const std::string& payload() const { return payload_; }

 private:
  friend Result<CheckedEvent> check_event(std::string_view name, std::string payload_json);
  CheckedEvent(std::string name, std::string payload)
      : name_(std::move(name)), payload_(std::move(payload)) {}
  std::string name_;
  std::string payload_;
};

Result<CheckedEvent> check_event(std::string_view name, std::string payload_json);

}  // namespace orvelle::platform
